// Interactive terminals through the real listener: a login shell in a task's
// worktree over the terminal WebSocket (input, output, history for a late viewer,
// resize), the child count, stop and a shell that exits by itself, terminals that
// stay responsive while another floods or stops reading, and the end of every
// terminal's processes.

#include <dirent.h>

#include <algorithm>
#include <random>
#include <thread>

#include "server/route_fixture.hpp"
#include "support/child.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A blocking WebSocket client that also sends (masked) text frames.
class TerminalWs {
public:
    // Connects over loopback, sends the upgrade request and waits up to 10 seconds for the blank
    // line that ends the response head. It throws only when the connection fails or no complete
    // head arrives. A refused upgrade still constructs the object, so a test can read the refusal
    // through status().
    TerminalWs(std::uint16_t port, const std::string& target, const std::string& extra_headers = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The 200 ms receive timeout makes recv return even when the server is silent, so the
        // loops around fill() get to look at their deadlines. A wait can therefore overrun its
        // limit by roughly that much.
        timeval tv{0, 200'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                extra_headers + "\r\n";
        send_all(req);
        const auto until = Clock::now() + 10s;
        while (buf_.find("\r\n\r\n") == std::string::npos && Clock::now() < until) fill();
        const auto end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) throw std::runtime_error("no handshake answer");
        head_ = buf_.substr(0, end);
        // Only the head and its four-byte terminator go. The server's first frames may have
        // arrived in the same read, and take_frame() must still find them at the front of the
        // buffer.
        buf_.erase(0, end + 4);
    }
    ~TerminalWs() { ::close(fd_); }

    // In "HTTP/1.1 101 ..." the version and its space take nine characters, so the three digits
    // start at index 9. A head too short to hold them gives 0.
    int status() const { return head_.size() > 12 ? std::stoi(head_.substr(9, 3)) : 0; }

    // Sends one unfragmented message: 0x81 is the final-fragment bit plus opcode 1 for text. The
    // top bit of the second byte marks the payload as masked, which the protocol demands of
    // clients. A length of 5 is written as 0x85, and 300 as 0xFE 0x01 0x2C.
    void send_text(const std::string& text) {
        std::string frame;
        frame.push_back(static_cast<char>(0x81));
        const std::size_t n = text.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(0x80 | n));
        } else if (n < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(n >> 8));
            frame.push_back(static_cast<char>(n & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            // The 64-bit length goes highest byte first. The 512 KiB input of the stuck-terminal
            // test takes this branch.
            for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        // Each byte is XORed with the mask byte at its index modulo 4, so 'h' (0x68) at index 0
        // becomes 0x79. The receiver repeats the same XOR with the mask it reads from the frame,
        // so a constant mask is enough here.
        for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
        send_all(frame);
    }
    // Dumping through Json escapes the newline that ends a command, so it stays inside the JSON
    // string until the message is parsed.
    void input(const std::string& data) { send_text(Json{{"type", "input"}, {"data", data}}.dump()); }

    /// The next server message, or none by `until` (or once the server closed).
    std::optional<Json> next(Clock::time_point until) {
        for (;;) {
            // Buffered frames are tried before the close flag and the deadline, so messages that
            // arrived just ahead of a close are still delivered one by one.
            if (auto message = take_frame()) return Json::parse(*message);
            if (closed_ || Clock::now() >= until) return std::nullopt;
            fill();
        }
    }

    /// Collects "history" and "output" data until `done` holds for it; false at the deadline.
    bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 10s) {
        const auto until = Clock::now() + limit;
        for (;;) {
            auto m = next(until);
            if (!m) return false;
            // The text accumulates over the whole connection, and no wait clears it. A later wait
            // for the same text would be met by the old copy as soon as one more message came in,
            // so successive waits need distinct texts.
            if ((*m)["type"] == "output" || (*m)["type"] == "history") seen_ += (*m)["data"].get<std::string>();
            // The exit message is kept because a wait for something else may be the one that reads
            // it. exit_message() can then still return it.
            if ((*m)["type"] == "exit") exit_ = *m;
            // The condition is checked only after a message has been read, so a call returns true
            // only if at least one further message arrives.
            if (done(seen_)) return true;
        }
    }
    bool read_until_text(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return read_until([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
    }
    /// Waits for the "exit" message.
    std::optional<Json> exit_message(std::chrono::milliseconds limit = 10s) {
        // The result is ignored on purpose: whether the wait succeeded, timed out or met a closed
        // connection, exit_ holds the message or nothing.
        read_until([&](const std::string&) { return exit_.has_value(); }, limit);
        return exit_;
    }
    std::string& seen() { return seen_; }

private:
    // Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process. Other errors
    // end the sending quietly, and the test then notices the missing answer.
    void send_all(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Performs a single recv. Zero means the server has closed its side; a timeout gives -1 and
    // changes nothing, leaving the caller to decide whether to try again.
    void fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0) closed_ = true;
        if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    }
    // Takes frames off the front of buf_ until a text message is complete, or returns nothing when
    // more bytes are needed. An incomplete frame stays in the buffer untouched, and its header is
    // parsed afresh on the next call.
    std::optional<std::string> take_frame() {
        while (buf_.size() >= 2) {
            // Seven bits hold the length, or 126 or 127 to say that two or eight length bytes
            // follow. Server frames carry no mask, so the payload starts directly after the
            // length.
            std::size_t len = static_cast<unsigned char>(buf_[1]) & 0x7F;
            std::size_t at = 2;
            if (len == 126) {
                if (buf_.size() < 4) return std::nullopt;
                // The high byte comes first: 0x01 0x2C gives 256 + 44 = 300.
                len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
                at = 4;
            } else if (len == 127) {
                if (buf_.size() < 10) return std::nullopt;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
                at = 10;
            }
            if (buf_.size() < at + len) return std::nullopt;
            const bool fin = (static_cast<unsigned char>(buf_[0]) & 0x80) != 0;
            const int opcode = static_cast<unsigned char>(buf_[0]) & 0x0F;
            std::string payload = buf_.substr(at, len);
            buf_.erase(0, at + len);
            // A long message comes in fragments: a text frame, then continuations.
            if (opcode == 1 || opcode == 0) {
                partial_ += payload;
                // The exchange hands out the joined text and empties partial_ in one step, so the
                // next message starts from nothing.
                if (fin) return std::exchange(partial_, std::string());
            }
            // A close frame only sets the flag, and the loop goes on to any bytes behind it. Other
            // control frames, such as pings, are dropped without an answer.
            if (opcode == 8) closed_ = true;
        }
        return std::nullopt;
    }

    int fd_ = -1;
    // Bytes received but not yet consumed as frames; may end in the middle of one.
    std::string buf_;
    // Fragments of a message whose final frame has not come yet. It is a member because the
    // fragments may be spread over several take_frame() calls.
    std::string partial_;
    std::string head_;
    std::string seen_;
    std::optional<Json> exit_;
    bool closed_ = false;
};

/// Live processes whose environment carries ORVANTA_EXECUTION_ID=`id`.
std::vector<pid_t> marked_processes(const std::string& id) {
    std::vector<pid_t> out;
    const std::string marker = std::string("ORVANTA_EXECUTION_ID=") + id;
    DIR* dir = ::opendir("/proc");
    while (dirent* e = ::readdir(dir)) {
        // atoi gives 0 for entries such as "self" or "meminfo", so the check below keeps only the
        // numeric process directories.
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        // A process that ends during the scan, or whose environment cannot be read, yields an
        // empty string and is not counted.
        std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The environment is inherited, so the marker finds the shell's jobs as well as the shell,
        // whatever process group they are in.
        if (env.find(marker) != std::string::npos && process_alive(pid)) out.push_back(pid);
    }
    ::closedir(dir);
    return out;
}

class TerminalTest : public RouteFixture {
protected:
    // SHELL is set before the base class's set-up, so what that starts already sees it.
    // open_terminal() relies on this when it expects the name "bash".
    void SetUp() override {
        ::setenv("SHELL", "/bin/bash", 1);
        RouteFixture::SetUp();
    }

    /// A task whose first chat has its worktree.
    std::string task_with_worktree() {
        // Registered on first use and then shared by the tasks of one test.
        if (!project_) project_ = registered_project();
        return created_task(*project_)["id"].get<std::string>();
    }

    // The returned process_id serves in several places: it is the terminal's key in the routes,
    // the value of the environment marker and the id of the execution process row.
    std::string open_terminal(const std::string& task_id) {
        auto reply = call("POST", "/api/terminals/create", Json{{"task_id", task_id}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Json data = body_of(reply)["data"];
        EXPECT_EQ(data["shell_name"], "bash");
        return data["process_id"].get<std::string>();
    }

    // Each call makes its own connection, so one terminal can have several viewers at once. The
    // stream must exist before input is sent, since input travels over it.
    std::unique_ptr<TerminalWs> stream(const std::string& id) {
        auto ws = std::make_unique<TerminalWs>(port_, "/api/terminals/" + id + "/stream");
        EXPECT_EQ(ws->status(), 101);
        return ws;
    }

    std::optional<models::Project> project_;
};

TEST_F(TerminalTest, ShellOverTheStreamWithHistoryResizeChildrenAndStop) {
    const std::string task = task_with_worktree();
    const std::string id = open_terminal(task);
    auto ws = stream(id);
    // The arithmetic makes the output differ from the echoed command line.
    ws->input("echo hi-$((1+1))\n");
    // The pseudo-terminal turns the shell's newline into "\r\n", so matching it also shows that
    // the line is finished.
    ASSERT_TRUE(ws->read_until_text("hi-2\r\n")) << ws->seen();

    // More than the history holds, then a late viewer.
    ws->input("head -c 20000 /dev/zero | tr '\\0' x; echo; echo END-OF-$((6*7))\n");
    // A chunk goes into the history before any viewer gets it.
    ASSERT_TRUE(ws->read_until_text("END-OF-42\r\n")) << ws->seen().substr(0, 200);
    {
        auto late = stream(id);
        auto first = late->next(Clock::now() + 5s);
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["type"], "history");
        const std::string history = (*first)["data"];
        // The 20000 x's alone overfill the history, so its size is exactly the 10240-byte limit.
        // The end marker must be in it because the oldest bytes are the ones dropped.
        EXPECT_EQ(history.size(), 10240u);
        EXPECT_NE(history.find("END-OF-42\r\n"), std::string::npos);
    }

    ws->send_text(R"({"type":"resize","rows":40,"cols":120})");
    ws->send_text(R"({"type":"Resize","rows":70000,"cols":1})");  // not parsed, changes nothing
    ws->input("stty size\n");
    // stty prints rows before columns, so "40 120" shows both that the first resize reached the
    // terminal and that the second left it alone.
    EXPECT_TRUE(ws->read_until_text("40 120\r\n")) << ws->seen().substr(ws->seen().size() - 200);

    const std::string base = "/api/terminals/" + id;
    // The count leaves out the shell itself, so an idle terminal has 0. After two background
    // sleeps it is 2, while marked_processes() finds 3.
    EXPECT_EQ(body_of(call("GET", base + "/check-children"))["data"]["child_count"], 0);
    ws->input("sleep 100 & sleep 100 &\n");
    EXPECT_TRUE(wait_until([&] { return body_of(call("GET", base + "/check-children"))["data"]["child_count"] == 2; },
                           10s));
    // The pids are noted while the processes live, because after the stop there is no environment
    // left to find them by.
    const auto marked = marked_processes(id);
    EXPECT_EQ(marked.size(), 3u);  // the shell and both jobs, each job in a group of its own

    const Json listed = body_of(call("GET", "/api/terminals/list?task_id=" + task))["data"]["terminals"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["process_id"], id);
    EXPECT_EQ(listed[0]["status"], "running");

    auto stopped = call("POST", base + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    const auto exit = ws->exit_message();
    ASSERT_TRUE(exit);
    // The code is null because the shell was killed and never gave an exit status of its own.
    EXPECT_EQ(exit->dump(), R"({"type":"exit","exit_code":null})");
    // There is no polling here: once the stop has answered and the exit message has arrived, the
    // processes must already be gone.
    for (pid_t pid : marked) EXPECT_FALSE(process_alive(pid)) << pid;
    EXPECT_EQ(loop_.run(models::ExecutionProcess::find_by_id(pool(), uuid_of(id)))->status,
              models::ExecutionProcessStatus::Killed);
    EXPECT_TRUE(body_of(call("GET", "/api/terminals/list?task_id=" + task))["data"]["terminals"].empty());

    auto again = call("POST", base + "/stop");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(body_of(again)["message"], "IoError: IO error: PTY not found");
}

TEST_F(TerminalTest, AShellThatExitsByItselfIsNoticed) {
    const std::string task = task_with_worktree();
    const std::string id = open_terminal(task);
    auto ws = stream(id);
    ws->input("sleep 100 &\n");
    // Two means the shell and its sleep. Without this wait the exit below could be tested with no
    // job running.
    ASSERT_TRUE(wait_until([&] { return marked_processes(id).size() == 2; }, 10s));
    const auto marked = marked_processes(id);
    ws->input("exit 3\n");
    const auto exit = ws->exit_message();
    ASSERT_TRUE(exit) << ws->seen();
    EXPECT_EQ((*exit)["exit_code"], 3);
    const auto row = loop_.run(models::ExecutionProcess::find_by_id(pool(), uuid_of(id)));
    // A shell that ends with a nonzero code is recorded as Failed, in contrast to the Killed of a
    // terminal that was stopped.
    EXPECT_EQ(row->status, models::ExecutionProcessStatus::Failed);
    EXPECT_EQ(row->exit_code, 3);
    EXPECT_TRUE(row->completed_at.has_value());
    // The background sleep must be gone too, long before its 100 seconds are up.
    for (pid_t pid : marked) EXPECT_FALSE(process_alive(pid)) << pid;
    EXPECT_TRUE(body_of(call("GET", "/api/terminals/list?task_id=" + task))["data"]["terminals"].empty());

    // The page stops a terminal whose shell has gone as it stops any other: that is done,
    // and the reaped row keeps what the shell's end recorded. Only a second stop finds none.
    auto stopped = call("POST", "/api/terminals/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(body_of(stopped)["success"], true);
    EXPECT_EQ(loop_.run(models::ExecutionProcess::find_by_id(pool(), uuid_of(id)))->status,
              models::ExecutionProcessStatus::Failed);
    auto again = call("POST", "/api/terminals/" + id + "/stop");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(body_of(again)["message"], "IoError: IO error: PTY not found");
}

// The targets of the descriptors `pid` holds, read from outside it.
std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload, a process that has gone gives an empty range instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code read;
        const auto target = std::filesystem::read_symlink(entry.path(), read);
        // An unreadable link is kept as "?", so it counts as a mismatch in the comparison instead
        // of vanishing from the list.
        out.push_back(read ? "?" : target.string());
    }
    return out;
}

// The shell and its jobs hold their terminal and nothing of the server's: not its
// listening socket, its connections, its database or its pipes.
TEST_F(TerminalTest, TheShellAndItsJobsHoldOnlyTheirTerminal) {
    const std::string task = task_with_worktree();
    const std::string id = open_terminal(task);
    auto ws = stream(id);
    ws->input("sleep 100 &\n");
    ASSERT_TRUE(wait_until([&] { return marked_processes(id).size() == 2; }, 10s));

    // The server under test runs in this process. Finding a socket and the database among its own
    // descriptors shows that there was something to inherit and that this way of looking would
    // reveal it.
    const auto own = descriptor_targets(::getpid());
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](const std::string& t) { return t.rfind("socket:", 0) == 0; }));
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](const std::string& t) {
        // "/db.sqlite" is 10 characters long; the size check keeps the subtraction from wrapping
        // around on shorter targets.
        return t.size() > 10 && t.compare(t.size() - 10, 10, "/db.sqlite") == 0;
    }));
    for (pid_t pid : marked_processes(id)) {
        const auto held = descriptor_targets(pid);
        ASSERT_FALSE(held.empty()) << pid;
        EXPECT_EQ(held.front().rfind("/dev/pts/", 0), 0u) << held.front();
        // Every descriptor must name the same /dev/pts entry as the first, so one inherited pipe,
        // socket or file is enough to fail.
        for (const auto& target : held) EXPECT_EQ(target, held.front()) << pid;
    }
    EXPECT_EQ(call("POST", "/api/terminals/" + id + "/stop").status, 200);
}

TEST_F(TerminalTest, ATerminalThatStopsReadingHoldsUpNoOther) {
    const std::string task = task_with_worktree();
    const std::string stuck = open_terminal(task);
    const std::string lively = open_terminal(task);
    auto stuck_ws = stream(stuck);
    auto lively_ws = stream(lively);
    // Run in the foreground, the sleep keeps the shell from reading its input. The child count
    // below confirms that it has started before the flood is sent.
    stuck_ws->input("sleep 1000\n");
    const std::string children = "/api/terminals/" + stuck + "/check-children";
    ASSERT_TRUE(wait_until([&] { return body_of(call("GET", children))["data"]["child_count"] == 1; }, 10s));
    // Far more than the terminal's input queue takes while its shell does not read;
    // the queue echoes what it takes, so the echo shows it filling.
    stuck_ws->input(std::string(512 * 1024, 'a'));
    ASSERT_TRUE(stuck_ws->read_until_text(std::string(2048, 'a')));

    lively_ws->input("echo still-$((1+1))\n");
    // Held up, it would wait for ever: no time here is a machine's speed.
    EXPECT_TRUE(lively_ws->read_until_text("still-2\r\n", 60s));
    EXPECT_EQ(call("GET", "/api/terminals/" + stuck + "/check-children").status, 200);
    EXPECT_EQ(body_of(call("GET", "/api/terminals/list?task_id=" + task))["data"]["terminals"].size(), 2u);
    EXPECT_EQ(call("POST", "/api/terminals/" + stuck + "/stop").status, 200);
}

TEST_F(TerminalTest, DeletingATaskEndsItsTerminals) {
    const std::string task = task_with_worktree();
    const std::string id = open_terminal(task);
    auto ws = stream(id);
    ws->input("sleep 100 &\n");
    ASSERT_TRUE(wait_until([&] { return marked_processes(id).size() == 2; }, 10s));
    const auto marked = marked_processes(id);

    auto deleted = call("DELETE", "/api/tasks/" + task);
    EXPECT_EQ(deleted.status, 202) << deleted.body;
    EXPECT_TRUE(ws->exit_message());
    // Checked without polling: the processes must be dead by the time the deletion has answered
    // and the exit message has come.
    for (pid_t pid : marked) EXPECT_FALSE(process_alive(pid)) << pid;
    EXPECT_FALSE(deployment_->pty().has_session(uuid_of(id)));
}

// A terminal opened while its task is deleted: it opens (and the deletion ends it) or
// finds the task gone and answers 404; never a server error, and no shell is left.
TEST_F(TerminalTest, ATerminalCrossedWithItsTasksDeletionAnswers404NeverAServerError) {
    // With 0 ms the two requests start almost together; with 10 ms the creation gets a head start.
    // Each offset runs twice to give the race more chances to fall either way.
    for (const auto offset : {0ms, 10ms, 0ms, 10ms}) {
        SCOPED_TRACE(offset.count());
        const std::string task = task_with_worktree();
        HttpReply opened;
        std::thread opener([&] { opened = call("POST", "/api/terminals/create", Json{{"task_id", task}}.dump()); });
        std::this_thread::sleep_for(offset);
        const auto deletion = call("DELETE", "/api/tasks/" + task);
        // The join must come before opened is read, since the other thread writes it.
        opener.join();
        EXPECT_TRUE(opened.status == 200 || opened.status == 404) << opened.status << " " << opened.body;
        EXPECT_EQ(deletion.status, 202) << deletion.body;
        if (opened.status == 200) {
            const std::string id = body_of(opened)["data"]["process_id"];
            // Polled because the two answers may come back before the new terminal has been ended.
            EXPECT_TRUE(wait_until([&] { return !deployment_->pty().has_session(uuid_of(id)); }, 10s));
            EXPECT_TRUE(wait_until([&] { return marked_processes(id).empty(); }, 10s));
        }
    }
}

TEST_F(TerminalTest, RefusalsOfCreationAndOfTheUpgrade) {
    auto missing = call("POST", "/api/terminals/create", Json{{"task_id", Uuid::new_v4().to_string()}}.dump());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(body_of(missing)["message"], "Task not found");

    const std::string started = task_with_worktree();
    // This task has no chat and so no worktree. The call above must come first, as it fills
    // project_.
    const auto bare = make_task(*project_);
    auto no_worktree = call("POST", "/api/terminals/create", Json{{"task_id", bare.id.to_string()}}.dump());
    EXPECT_EQ(no_worktree.status, 404);
    EXPECT_EQ(body_of(no_worktree)["message"], "No worktree found for task. Start a task chat first.");

    TerminalWs unknown(port_, "/api/terminals/" + Uuid::new_v4().to_string() + "/stream");
    EXPECT_EQ(unknown.status(), 500);

    const std::string id = open_terminal(started);
    // The two upgrades below use the same live terminal and differ only in their Origin header, so
    // the refusal can only come from the foreign origin.
    TerminalWs foreign(port_, "/api/terminals/" + id + "/stream", "Origin: http://evil.example\r\n");
    EXPECT_EQ(foreign.status(), 403);
    TerminalWs own(port_, "/api/terminals/" + id + "/stream",
                   "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n");
    EXPECT_EQ(own.status(), 101);
    EXPECT_EQ(call("GET", "/api/terminals/" + Uuid::new_v4().to_string() + "/check-children").status, 500);
}

TEST_F(TerminalTest, ShutdownEndsEveryTerminalsProcesses) {
    const std::string task = task_with_worktree();
    std::vector<std::string> ids = {open_terminal(task), open_terminal(task)};
    std::vector<std::unique_ptr<TerminalWs>> streams;
    for (const auto& id : ids) {
        streams.push_back(stream(id));
        streams.back()->input("sleep 100 &\n");
    }
    std::vector<pid_t> all;
    for (const auto& id : ids) {
        ASSERT_TRUE(wait_until([&] { return marked_processes(id).size() == 2; }, 10s));
        // Gathered before the shutdown, so that the same pids can be followed to their end
        // afterwards.
        for (pid_t pid : marked_processes(id)) all.push_back(pid);
    }
    deployment_->pty().shutdown();
    // The deaths are polled for, because processes may take a moment to disappear after shutdown()
    // returns.
    for (pid_t pid : all) EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 30s)) << pid;
    for (const auto& id : ids) EXPECT_FALSE(deployment_->pty().has_session(uuid_of(id)));
}

// Twenty terminals, one printing without pause: an echo round trip in each of the
// others stays quick. The figures go to the test's output.
TEST_F(TerminalTest, TwentyTerminalsStayResponsiveBesideOneThatFloods) {
    const std::string task = task_with_worktree();
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<TerminalWs>> streams;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(open_terminal(task));
        streams.push_back(stream(ids.back()));
    }
    streams[0]->input("yes flooding-the-terminal-output\n");
    // The echoed command line holds the phrase once, so two in a row need at least one line
    // printed by yes. From here on the test reads nothing more from this stream, so the server
    // also faces a viewer that has stopped taking output.
    ASSERT_TRUE(streams[0]->read_until_text("flooding-the-terminal-output\r\nflooding-the-terminal-output\r\n"));

    std::vector<double> millis;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 1; i < streams.size(); ++i) {
            // Round and index make each token unique, for example "pong-0-1", so text collected in
            // an earlier round cannot satisfy a later wait.
            const std::string token = "pong-" + std::to_string(round) + "-" + std::to_string(i);
            const auto start = Clock::now();
            streams[i]->input("echo " + token + "-$((1+1))\n");
            ASSERT_TRUE(streams[i]->read_until_text(token + "-2\r\n", 60s)) << i;
            millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    // Sorting puts the slowest of the 3 × 19 = 57 samples last and the median at index 57 / 2 =
    // 28.
    std::sort(millis.begin(), millis.end());
    std::printf("echo round trip beside a flooding terminal (%zu samples): min %.1f ms, median %.1f ms, max %.1f ms\n",
                millis.size(), millis.front(), millis[millis.size() / 2], millis.back());
    // The limit applies to the slowest round trip, so a single stalled terminal fails the test
    // even when the median is low.
    EXPECT_LT(millis.back(), 2000.0);
    EXPECT_EQ(call("POST", "/api/terminals/" + ids[0] + "/stop").status, 200);
}

// The server binary itself: a SIGTERM ends every terminal's processes before the
// server goes.
TEST(TerminalShutdown, ASignalledServerEndsItsTerminalsProcesses) {
    TestEnv env;
    const auto repo = env.root() / "repo";
    std::filesystem::create_directories(repo);
    // The empty commit gives main something to point at, so the task's worktree can be based on
    // it. The identity is passed on the command line, so no git configuration is needed.
    sh("git init -q -b main && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m init", repo);
    auto vars = env.vars();
    vars["DISABLE_BROWSER_OPEN"] = "true";
    vars["DISABLE_AUTO_PROJECT_SETUP"] = "true";
    vars["NO_COLOR"] = "1";
    vars["SHELL"] = "/bin/bash";
    vars["BACKEND_PORT"] = "\x01unset";
    vars["HOST"] = "\x01unset";
    Child server(ORVANTA_BINARY, vars, env.root());
    std::uint16_t port = 0;
    // Both the log line and a nonzero port in the file are awaited. The server chooses its port,
    // and the file may still be empty when it is first read.
    ASSERT_TRUE(wait_until(
        [&] {
            if (server.out().find("Server running on http://") == std::string::npos) return false;
            const auto text = read_file(env.tmp() / "orvanta" / "orvanta.port");
            if (!text.empty()) port = static_cast<std::uint16_t>(std::stoi(text));
            return port != 0;
        },
        30s))
        << server.out() << server.err();
    const std::string json_headers = "Content-Type: application/json\r\n";
    auto post = [&](const std::string& target, const Json& body) {
        auto reply = http_request(port, "POST", target, body.dump(), json_headers);
        EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
        return Json::parse(reply.body)["data"];
    };
    const Json project =
        post("/api/projects", {{"name", "demo"}, {"icon", "x"}, {"git_repo_path", repo.string()}, {"use_existing_repo", true}});
    const Json task = post("/api/tasks", {{"task",
                                           {{"project_id", project["id"]},
                                            {"title", "Shell"},
                                            {"workflow_id", "default-spec-and-build"},
                                            {"default_executor_profile_id", {{"executor", "CLAUDE_CODE"}}}}},
                                          {"base_branch", "main"}});
    const std::string id = post("/api/terminals/create", {{"task_id", task["id"]}})["process_id"];
    TerminalWs ws(port, "/api/terminals/" + id + "/stream");
    ASSERT_EQ(ws.status(), 101);
    // A job that ignores the hang-up the closing pseudo-terminal sends.
    ws.input("(trap '' HUP; exec sleep 100) &\n");
    // exec replaces the subshell with sleep, and an ignored signal stays ignored across it, so the
    // count is two: the shell and one job that a hang-up does not end.
    ASSERT_TRUE(wait_until([&] { return marked_processes(id).size() == 2; }, 10s));
    const auto marked = marked_processes(id);

    ::kill(server.pid(), SIGTERM);
    // SIGTERM is 15, so the expected status is 143, the usual shell convention for an end by that
    // signal.
    EXPECT_EQ(server.wait_exit(10s), 128 + SIGTERM);
    for (pid_t pid : marked) EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 30s)) << pid;
}

}  // namespace
}  // namespace orvanta::testing
