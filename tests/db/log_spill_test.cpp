// The copy of a running process's log on disk: written before a line is handed on,
// gone once the database holds it, replayed into the stored log after a crash.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "db/error.hpp"
#include "db/models/execution_process_logs.hpp"
#include "model_helpers.hpp"
#include "support/wait.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// One piece of standard output as it is stored: "line <i>" and its line end.
std::string numbered(int i) { return "{\"Stdout\":\"line " + std::to_string(i) + "\\n\"}\n"; }

// The bytes of output the pieces from..to carry.
std::size_t output_bytes(int from, int to) {
    std::size_t n = 0;
    for (int i = from; i < to; ++i) n += ("line " + std::to_string(i) + "\n").size();
    return n;
}

std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += numbered(i);
    return out;
}

// The segments of the folder in name order of their offsets, concatenated.
std::string spilled(const fs::path& dir) {
    std::map<std::uint64_t, fs::path> by_offset;
    if (!fs::exists(dir)) return {};
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.ends_with(".spill")) by_offset[std::stoull(name.substr(37))] = e.path();
    }
    std::string out;
    for (const auto& [offset, path] : by_offset) {
        auto text = read_file(path);
        out += text.substr(0, text.find('\0'));  // an open segment's reserved tail
    }
    return out;
}

// The segments in the folder (not the one made ahead, which holds no line).
std::size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().ends_with(".spill");
    return n;
}

// Another writer holding the database's write lock: every other write fails busy,
// once it has waited its busy timeout, until the lock is let go.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const fs::path& file) : conn_(Connection::open(file)) {
        conn_->execute_batch("BEGIN IMMEDIATE");
    }
    HeldWriteLock(const HeldWriteLock&) = delete;
    HeldWriteLock& operator=(const HeldWriteLock&) = delete;
    ~HeldWriteLock() { release(); }

    void release() {
        if (!conn_) return;
        conn_->execute_batch("ROLLBACK");
        conn_.reset();
    }

private:
    std::unique_ptr<Connection> conn_;
};

class LogSpillTest : public ModelTest {
protected:
    // How long a write waits for another writer's lock before it fails busy.
    static constexpr int kBusyTimeoutMs = 200;

    void SetUp() override {
        ModelTest::SetUp();
        reopen();
        process_ = process(chat(task(project().id).id).id);
        dir_ = env_.root() / "spill";
    }

    // The database opened again, each connection with a short busy timeout and, with
    // `max_pages`, a file that cannot grow past so many pages (SQLite's full disk).
    void reopen(std::optional<std::int64_t> max_pages = std::nullopt) {
        db_ = db::DatabaseService();
        db_ = db::DatabaseService::open(db_file_, [max_pages](Connection& c) {
            sqlite3_busy_timeout(c.handle(), kBusyTimeoutMs);
            if (max_pages) c.execute_batch("PRAGMA max_page_count = " + std::to_string(*max_pages) + ";");
        });
    }

    std::string stored(const Uuid& id) {
        auto row = await(ExecutionProcessLogs::find_by_execution_id(pool(), id));
        if (!row) return {};
        EXPECT_EQ(row->byte_size, static_cast<std::int64_t>(row->logs.size()));
        return row->logs;
    }

    void segment(const Uuid& id, std::uint64_t offset, const std::string& text) {
        fs::create_directories(dir_);
        write_file(dir_ / (id.to_string() + "." + std::to_string(offset) + ".spill"), text);
    }

    ExecutionProcess process_;
    fs::path dir_;
};

// The notices of loss a batcher gives, kept for the test to read.
struct LossNotices {
    std::mutex mu;
    std::vector<utils::log_msg::Notice> said;
    LogLineBatcher::Options options(std::size_t max_unstored_bytes) {
        LogLineBatcher::Options o;
        o.max_unstored_bytes = max_unstored_bytes;
        o.on_loss = [this](const utils::log_msg::Notice& notice) {
            std::lock_guard lock(mu);
            said.push_back(notice);
        };
        return o;
    }
};

TEST_F(LogSpillTest, EveryPushedLineIsOnDiskAtOnceAndGoesOnceStored) {
    boost::asio::thread_pool io(2);
    // Small segments and a long delay: lines wait in memory while the disk has them.
    auto spill = std::make_unique<LogSpill>(dir_, process_.id, 1000);
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::milliseconds(1500),
                                         std::move(spill));
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        batcher->push(numbered(i));
        expected += numbered(i);
        if (i % 97 == 0) {
            ASSERT_EQ(spilled(dir_), expected) << "after line " << i;
        }
    }
    EXPECT_GT(files_in(dir_), 5u);

    // Once a batch is stored, the full segments it covers are gone; what is left
    // still reaches the end of the log.
    ASSERT_TRUE(wait_until([&] { return batcher->stored_bytes() == expected.size() && files_in(dir_) <= 1; }))
        << files_in(dir_) << " segments left";
    const auto tail = spilled(dir_);
    EXPECT_EQ(expected.compare(expected.size() - tail.size(), tail.size(), tail), 0);

    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    EXPECT_EQ(files_in(dir_), 0u);
    EXPECT_EQ(stored(process_.id), expected);
    io.join();
}

TEST_F(LogSpillTest, TheNextSegmentIsMadeAheadAndRenamedIntoPlace) {
    const auto spare = dir_ / (process_.id.to_string() + ".next");
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    {
        LogSpill spill(dir_, process_.id, 1000);
        ASSERT_TRUE(wait_until([&] { return spill.spare_ready(); }));
        const auto first = inode(spare);
        spill.append(numbered(0));
        EXPECT_EQ(inode(dir_ / (process_.id.to_string() + ".0.spill")), first);
        // The next spare is made while the first segment fills; the line that does
        // not fit opens it.
        ASSERT_TRUE(wait_until([&] { return spill.spare_ready(); }));
        const auto second = inode(spare);
        std::string text = numbered(0);
        int i = 1;
        while (text.size() + numbered(i).size() <= 1000) text += numbered(i++);
        for (int j = 1; j <= i; ++j) spill.append(numbered(j));
        EXPECT_EQ(inode(dir_ / (process_.id.to_string() + "." + std::to_string(text.size()) + ".spill")), second);
        EXPECT_EQ(spilled(dir_), lines(0, i + 1));
    }
    // Closing leaves the segments and takes the unused spare with it.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(spare); }));
    EXPECT_EQ(files_in(dir_), 2u);
}

TEST_F(LogSpillTest, FailedWritesAreRetriedUntilTheyGoThrough) {
    HeldWriteLock other_writer(db_file_);
    boost::asio::thread_pool io(2);
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::milliseconds(10),
                                         std::make_unique<LogSpill>(dir_, process_.id));
    for (int i = 0; i < 50; ++i) batcher->push(numbered(i));
    ASSERT_TRUE(wait_until([&] { return batcher->writes() >= 3; }));
    for (int i = 50; i < 100; ++i) batcher->push(numbered(i));
    EXPECT_EQ(stored(process_.id), "");
    EXPECT_EQ(spilled(dir_), lines(0, 100));

    other_writer.release();
    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    // A write that was waiting for the lock may take longer than finish() waits.
    ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
    EXPECT_EQ(stored(process_.id), lines(0, 100));  // nothing lost, nothing twice
    EXPECT_EQ(files_in(dir_), 0u);
    io.join();
}

// While nothing can be stored, lines wait in memory up to the bound; past it, with no
// copy on disk, they are lost, and once a write goes through the stored log and the
// conversation say how many, where they are missing.
TEST_F(LogSpillTest, PastTheMemoryBoundLinesAreLostAndTheLossIsSaid) {
    HeldWriteLock other_writer(db_file_);
    boost::asio::thread_pool io(2);
    LossNotices losses;
    auto options = losses.options(lines(0, 40).size());
    // A spill that cannot keep a line: its folder cannot be made.
    write_file(env_.root() / "blocked", "a file where the folder should be");
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::milliseconds(10),
                                         std::make_unique<LogSpill>(env_.root() / "blocked" / "spill", process_.id),
                                         options);
    batcher->push(numbered(0));
    ASSERT_TRUE(wait_until([&] { return batcher->writes() >= 1; }));
    for (int i = 1; i < 100; ++i) batcher->push(numbered(i));
    EXPECT_EQ(batcher->lost_lines(), 60u);
    EXPECT_EQ(stored(process_.id), "");

    other_writer.release();
    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    // A write that was waiting for the lock may take longer than finish() waits.
    ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
    const std::string notice = "60 line(s) of output (" + std::to_string(output_bytes(40, 100)) +
                               " bytes) were lost: the log could not be stored (the disk was full or the "
                               "database refused them)";
    // The stored log says it in a line of its own kind, the notice the conversation is told.
    const std::string log = stored(process_.id);
    ASSERT_TRUE(log.starts_with(lines(0, 40))) << log;
    const std::string last = log.substr(lines(0, 40).size());
    EXPECT_TRUE(last.starts_with("{\"Notice\":")) << last;
    {
        std::lock_guard lock(losses.mu);
        ASSERT_EQ(losses.said.size(), 1u);
        EXPECT_EQ(losses.said[0].text, notice);
        EXPECT_EQ(losses.said[0].kind, utils::log_msg::Notice::Kind::Error);
        const auto stored_notice = utils::log_msg::read_notice(
            utils::log_msg::LogMsg::from_json_text(last).get_if<utils::log_msg::Stderr>()->text);
        ASSERT_TRUE(stored_notice);
        EXPECT_EQ(*stored_notice, losses.said[0]);
    }
    io.join();
}

// With a spill, the bound holds however long nothing can be stored (another writer's
// lock while a busy process writes on) and no line is lost: past the bound the lines
// wait on disk alone and are read back, in order, once the lines before them are stored.
TEST_F(LogSpillTest, PastTheMemoryBoundLinesWaitOnDiskAndNoneIsLost) {
    struct Case {
        const char* name;
        bool locked;  // else the database only falls behind
    };
    for (const Case c : {Case{"another writer's lock", true}, Case{"a database that falls behind", false}}) {
        SCOPED_TRACE(c.name);
        const auto p = process(process_.chat_id);
        const auto dir = env_.root() / ("spill-" + std::string(c.locked ? "locked" : "behind"));
        std::optional<HeldWriteLock> other_writer;
        if (c.locked) other_writer.emplace(db_file_);
        boost::asio::thread_pool io(2);
        LogLineBatcher::Options options;
        options.max_unstored_bytes = 4096;
        options.on_loss = [](const utils::log_msg::Notice& notice) { ADD_FAILURE() << notice.text; };
        // Small segments: the lines read back span several of them.
        auto batcher = LogLineBatcher::start(pool(), p.id, io.get_executor(), std::chrono::milliseconds(10),
                                             std::make_unique<LogSpill>(dir, p.id, 2000), options);
        constexpr int kLines = 20000;
        std::uint64_t most = 0;
        for (int i = 0; i < kLines; ++i) {
            batcher->push(numbered(i));
            most = std::max(most, batcher->unstored_in_memory());
        }
        EXPECT_LE(most, options.max_unstored_bytes);
        EXPECT_EQ(batcher->lost_lines(), 0u);
        if (c.locked) {
            EXPECT_EQ(stored(p.id), "");
            other_writer.reset();
        }
        boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
        ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
        EXPECT_EQ(stored(p.id), lines(0, kLines));  // nothing lost, nothing twice, in order
        EXPECT_EQ(batcher->lost_lines(), 0u);
        EXPECT_TRUE(wait_until([&] { return files_in(dir) == 0u; })) << files_in(dir) << " segments left";
        io.join();
    }
}

// What waited through a failing spell is written with short gaps once the database
// takes writes again; lines it lost on the way (its copy on disk gone) end that catch-up
// as the stored ones do: the later lines wait for the batcher's delay as before, rather
// than each being written on its own at once for good. The loss is said where the lines
// are missing.
TEST_F(LogSpillTest, LinesLostFromTheSpillEndTheCatchUpAfterAFailingSpell) {
    LogCaptureGuard logged;
    std::optional<HeldWriteLock> other_writer(db_file_);
    boost::asio::thread_pool io(2);
    LossNotices losses;
    auto options = losses.options(lines(0, 40).size());
    // A delay far longer than the test: nothing is written for it.
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::hours(1),
                                         std::make_unique<LogSpill>(dir_, process_.id, 1000), options);
    for (int i = 0; i < 40; ++i) batcher->push(numbered(i));
    // A flush that gives up at once starts the failing spell: the writer tries on.
    EXPECT_FALSE(boost::asio::co_spawn(io, batcher->flush(std::chrono::milliseconds(1)), boost::asio::use_future).get());
    ASSERT_TRUE(wait_until([&] { return batcher->writes() >= 1; }));
    for (int i = 40; i < 100; ++i) batcher->push(numbered(i));
    EXPECT_LE(batcher->unstored_in_memory(), options.max_unstored_bytes);
    ASSERT_GT(files_in(dir_), 0u);
    // The segments go (the next one may be being made ahead beside them meanwhile).
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().filename().string().ends_with(".spill")) fs::remove(e.path());
    }

    other_writer.reset();
    // The batcher says so before the spill lets go of later lines (the spill's own
    // message, before it, comes too early): the lines pushed next wait in memory.
    ASSERT_TRUE(wait_until([&] {
        return batcher->stored_bytes() == lines(0, 40).size() &&
               !logged.capture->find(spdlog::level::err, "kept on disk cannot be read back").empty();
    }));
    const auto writes = batcher->writes();
    for (int i = 100; i < 110; ++i) batcher->push(numbered(i));
    EXPECT_TRUE(holds_for([&] { return batcher->writes() == writes; }, std::chrono::milliseconds(500)))
        << batcher->writes() - writes << " write(s) without the delay";

    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
    const std::string log = stored(process_.id);
    ASSERT_TRUE(log.starts_with(lines(0, 40))) << log;
    ASSERT_TRUE(log.ends_with(lines(100, 110))) << log;
    const std::string between = log.substr(lines(0, 40).size(), log.size() - lines(0, 40).size() - lines(100, 110).size());
    EXPECT_TRUE(between.starts_with("{\"Notice\":")) << between;
    EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 1) << between;
    {
        std::lock_guard lock(losses.mu);
        ASSERT_EQ(losses.said.size(), 1u);
        EXPECT_NE(losses.said[0].text.find("the copy on disk could not be read"), std::string::npos) << losses.said[0].text;
    }
    io.join();
}

// A line the database refuses for what it holds (a trigger, a CHECK) is left out alone:
// the lines around it, in its batch and after it, are stored, it is said once with a
// count, and the spill's offsets follow the stored log, so that what a crash leaves
// of it is replayed where it belongs.
TEST_F(LogSpillTest, ALineTheDatabaseRefusesIsLeftOutAndNothingElse) {
    exec("CREATE TRIGGER refuse_failme BEFORE INSERT ON execution_process_logs WHEN NEW.logs LIKE '%FAILME%' "
         "BEGIN SELECT RAISE(ABORT, 'no FAILME here'); END");
    const auto bad = [](int i) { return "{\"Stdout\":\"FAILME " + std::to_string(i) + "\\n\"}\n"; };
    struct Case {
        const char* name;
        std::vector<int> refused_at;  // refused lines go before these line numbers
    };
    const Case cases[] = {
        {"the first line", {0}},
        {"one in the middle", {37}},
        {"the last line", {99}},
        {"several", {0, 1, 50, 51, 52, 98}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCaptureGuard logged;
        const auto p = process(process_.chat_id);
        const auto dir = env_.root() / ("refusing-" + std::to_string(n++));
        boost::asio::thread_pool io(2);
        // A long delay: all of them go in one batch.
        auto batcher = LogLineBatcher::start(pool(), p.id, io.get_executor(), std::chrono::milliseconds(300),
                                             std::make_unique<LogSpill>(dir, p.id, 1000));
        std::string expected;
        for (int i = 0; i < 100; ++i) {
            for (const int at : c.refused_at) {
                if (at == i) batcher->push(bad(i));
            }
            batcher->push(numbered(i));
            expected += numbered(i);
        }
        ASSERT_TRUE(wait_until([&] { return batcher->stored_bytes() == expected.size(); }))
            << batcher->stored_bytes() << " of " << expected.size();
        EXPECT_EQ(stored(p.id), expected);
        EXPECT_EQ(batcher->refused_lines(), c.refused_at.size());
        const auto said = logged.capture->find(spdlog::level::err, "The database refused");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find(std::to_string(c.refused_at.size()) + " line(s)"), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("no FAILME here"), std::string::npos) << said[0];
        EXPECT_TRUE(logged.capture->find(spdlog::level::err, "spilled log segment").empty());

        // Lines that wait while another writer holds the lock are on disk at their offsets
        // in the stored log: a crash now leaves a spill that the next start replays.
        {
            HeldWriteLock other_writer(db_file_);
            for (int i = 100; i < 150; ++i) batcher->push(numbered(i));
            const auto crash = env_.root() / ("crash-" + std::to_string(n));
            fs::create_directories(crash);
            for (const auto& e : fs::directory_iterator(dir)) {
                // A stored segment may be going meanwhile: then it is not needed.
                std::error_code ec;
                if (e.path().filename().string().ends_with(".spill")) fs::copy_file(e.path(), crash / e.path().filename(), ec);
            }
            other_writer.release();
            boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
            ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
            EXPECT_EQ(stored(p.id), expected + lines(100, 150));
            // As the crash left it: the stored log without the lines that waited.
            exec("UPDATE execution_process_logs SET logs = ?, byte_size = ? WHERE execution_id = ?", expected,
                 static_cast<std::int64_t>(expected.size()), p.id);
            EXPECT_EQ(await(ExecutionProcessLogs::replay_spills(pool(), crash)), 1u);
            EXPECT_EQ(stored(p.id), expected + lines(100, 150));
        }
        EXPECT_EQ(batcher->lost_lines(), 0u);
        EXPECT_TRUE(wait_until([&] { return files_in(dir) == 0u; }));
        io.join();
    }
}

// A refusal that goes on with every batch (a trigger that refuses a log past a size)
// is told once with its reason, and once more at the end with the count in all: not
// once a batch for the rest of the run.
TEST_F(LogSpillTest, RefusalsThatGoOnAreToldOnceAndCountedAtTheEnd) {
    exec("CREATE TRIGGER refuse_failme BEFORE INSERT ON execution_process_logs WHEN NEW.logs LIKE '%FAILME%' "
         "BEGIN SELECT RAISE(ABORT, 'no FAILME here'); END");
    LogCaptureGuard logged;
    boost::asio::thread_pool io(2);
    // A delay far longer than the test: each flush() is one batch.
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::hours(1),
                                         std::make_unique<LogSpill>(dir_, process_.id));
    std::string expected;
    for (int batch = 0; batch < 5; ++batch) {
        batcher->push("{\"Stdout\":\"FAILME " + std::to_string(batch) + "\\n\"}\n");
        batcher->push(numbered(batch));
        expected += numbered(batch);
        EXPECT_TRUE(boost::asio::co_spawn(io, batcher->flush(std::chrono::seconds(60)), boost::asio::use_future).get());
    }
    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
    EXPECT_EQ(stored(process_.id), expected);
    EXPECT_EQ(batcher->refused_lines(), 5u);
    const auto first = logged.capture->find(spdlog::level::err, "no FAILME here");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("refused 1 line(s)"), std::string::npos) << first[0];
    const auto in_all = logged.capture->find(spdlog::level::err, "in all");
    ASSERT_EQ(in_all.size(), 1u);
    EXPECT_NE(in_all[0].find("refused 5 line(s)"), std::string::npos) << in_all[0];
    io.join();
}

// flush() writes what was pushed at once and answers whether it is stored; one that
// waited out its time leaves the lines to be stored later, and the batcher goes on.
TEST_F(LogSpillTest, FlushAnswersOnceWhatWasPushedIsStored) {
    boost::asio::thread_pool io(2);
    // A delay far longer than the test: only flush() writes.
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::hours(1),
                                         std::make_unique<LogSpill>(dir_, process_.id));
    auto flush = [&](std::chrono::milliseconds wait) {
        return boost::asio::co_spawn(io, batcher->flush(wait), boost::asio::use_future).get();
    };
    for (int i = 0; i < 10; ++i) batcher->push(numbered(i));
    EXPECT_TRUE(flush(std::chrono::seconds(30)));
    EXPECT_EQ(stored(process_.id), lines(0, 10));
    EXPECT_TRUE(flush(std::chrono::seconds(30)));  // nothing new: at once

    std::optional<HeldWriteLock> other_writer(db_file_);
    for (int i = 10; i < 20; ++i) batcher->push(numbered(i));
    EXPECT_FALSE(flush(std::chrono::milliseconds(300)));
    EXPECT_EQ(stored(process_.id), lines(0, 10));
    other_writer.reset();
    for (int i = 20; i < 30; ++i) batcher->push(numbered(i));
    EXPECT_TRUE(flush(std::chrono::seconds(30)));
    EXPECT_EQ(stored(process_.id), lines(0, 30));
    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    EXPECT_TRUE(batcher->done());
    io.join();
}

// The loss is counted in what a viewer was shown: lines of output, however they
// were read (two lines in one piece, one line in two pieces), and their bytes.
TEST_F(LogSpillTest, TheLossCountsTheLinesOfOutputThatWereLost) {
    auto piece = [](const std::string& stream, const std::string& escaped) {
        return "{\"" + stream + "\":\"" + escaped + "\"}\n";
    };
    struct Case {
        const char* name;
        std::vector<std::string> lost;
        std::uint64_t lines;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"one line a piece", {piece("Stdout", "a\\n"), piece("Stdout", "b\\n")}, 2, 4},
        {"two lines in a piece", {piece("Stdout", "a\\nb\\n"), piece("Stdout", "c\\nd\\n")}, 4, 8},
        {"a line in two pieces", {piece("Stdout", "par"), piece("Stdout", "tial\\n")}, 1, 8},
        {"a line cut short", {piece("Stdout", "a\\nunfinished")}, 2, 12},
        {"the streams apart", {piece("Stdout", "out"), piece("Stderr", "err\\n"), piece("Stdout", "\\n")}, 2, 8},
        {"not output", {"{\"SessionId\":\"s\"}\n"}, 1, 17},
    };
    for (const auto& c : cases) {
        LostOutput lost;
        for (const auto& line : c.lost) lost.add(line);
        EXPECT_EQ(lost.lines, c.lines) << c.name;
        EXPECT_EQ(lost.bytes, c.bytes) << c.name;
    }

    // Through the batcher: the note says as many lines as the viewer misses.
    HeldWriteLock other_writer(db_file_);
    boost::asio::thread_pool io(2);
    std::mutex mu;
    std::vector<std::string> said;
    LogLineBatcher::Options options;
    const std::string two = piece("Stdout", "x\\ny\\n");
    options.max_unstored_bytes = 10 * two.size();
    options.on_loss = [&](const utils::log_msg::Notice& notice) {
        std::lock_guard lock(mu);
        said.push_back(notice.text);
    };
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::milliseconds(10),
                                         nullptr, options);
    batcher->push(two);
    // A second write is tried only after the first failed and said so.
    ASSERT_TRUE(wait_until([&] { return batcher->writes() >= 2; }));
    for (int i = 1; i < 30; ++i) batcher->push(two);
    EXPECT_EQ(batcher->lost_lines(), 40u);
    other_writer.release();
    boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
    // A write that was waiting for the lock may take longer than finish() waits.
    ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("40 line(s) of output (80 bytes) were lost", 0), 0u) << said[0];
    }
    io.join();
}

// A process that ends while nothing can be stored does not wait for the database:
// its lines stay in memory and are stored once they can be.
TEST_F(LogSpillTest, FinishDoesNotWaitForFailingWritesAndTheLinesFollowOnceTheyGoThrough) {
    HeldWriteLock other_writer(db_file_);
    boost::asio::thread_pool io(2);
    LogLineBatcher::Options options;
    options.finish_wait = std::chrono::milliseconds(200);
    auto batcher = LogLineBatcher::start(pool(), process_.id, io.get_executor(), std::chrono::milliseconds(10),
                                         nullptr, options);
    for (int i = 0; i < 50; ++i) batcher->push(numbered(i));
    ASSERT_TRUE(wait_until([&] { return batcher->writes() >= 1; }));
    auto finishing = boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future);
    ASSERT_EQ(finishing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    finishing.get();
    EXPECT_FALSE(batcher->done());
    EXPECT_EQ(stored(process_.id), "");

    other_writer.release();
    ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
    EXPECT_EQ(stored(process_.id), lines(0, 50));
    EXPECT_EQ(batcher->lost_lines(), 0u);
    io.join();
}

// A write that fails for a while (a full disk, another writer's lock) is tried until it
// goes through; one that would fail again however long it waits (the process is gone,
// the database refuses the row) is tried once: the batcher says so and ends, and what
// its spill holds stays for the next start unless nothing could ever store it.
TEST_F(LogSpillTest, OnlyAWriteThatCanGoThroughLaterIsTriedAgain) {
    // Room for the test's rows and its filler, none beyond.
    reopen(scalar<std::int64_t>("PRAGMA page_count") + 512);
    std::optional<HeldWriteLock> other_writer;
    auto fill_disk = [&] {
        exec("CREATE TABLE IF NOT EXISTS filler (b BLOB)");
        for (const int size : {64 * 1024, 1024}) {
            for (;;) {
                try {
                    exec("INSERT INTO filler (b) VALUES (zeroblob(?))", size);
                } catch (const db::SqliteError& e) {
                    ASSERT_TRUE(e.is_full()) << e.what();
                    break;
                }
            }
        }
    };
    struct Case {
        const char* name;
        std::function<void(const Uuid&)> refuse;
        std::function<void()> allow;  // none: the failure never passes
        bool process_gone = false;
    };
    const Case cases[] = {
        {"a full disk", [&](const Uuid&) { fill_disk(); }, [&] { exec("DELETE FROM filler"); }},
        {"another writer's lock", [&](const Uuid&) { other_writer.emplace(db_file_); },
         [&] { other_writer.reset(); }},
        {"the process is gone", [&](const Uuid& id) { exec("DELETE FROM execution_processes WHERE id = ?", id); },
         nullptr, true},
        {"a row the database refuses",
         [&](const Uuid&) {
             exec("CREATE TRIGGER refuse_logs BEFORE INSERT ON execution_process_logs "
                  "BEGIN SELECT RAISE(ABORT, 'no logs here'); END");
         },
         nullptr},
    };
    // More than the filled database has room for: it needs pages of its own.
    const std::string big = "{\"Stdout\":\"" + std::string(64 * 1024, 'x') + "\\n\"}\n";
    const std::string before = lines(0, 10);
    const std::string refused = big + lines(10, 20);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCaptureGuard logged;
        boost::asio::thread_pool io(2);
        std::mutex mu;
        std::vector<std::string> said;
        LogLineBatcher::Options options;
        options.on_loss = [&](const utils::log_msg::Notice& notice) {
            std::lock_guard lock(mu);
            said.push_back(notice.text);
        };
        const auto p = process(process_.chat_id);
        const auto dir = env_.root() / ("spill-" + std::to_string(n++));
        // Long enough for each group of lines below to be written in one batch.
        auto batcher = LogLineBatcher::start(pool(), p.id, io.get_executor(), std::chrono::milliseconds(200),
                                             std::make_unique<LogSpill>(dir, p.id), options);
        for (int i = 0; i < 10; ++i) batcher->push(numbered(i));
        // The writes that stored them are counted by then.
        ASSERT_TRUE(wait_until([&] { return batcher->stored_bytes() == before.size(); }));
        ASSERT_EQ(stored(p.id), before);
        const auto writes = batcher->writes();

        c.refuse(p.id);
        batcher->push(big);
        for (int i = 10; i < 20; ++i) batcher->push(numbered(i));
        if (c.allow) {
            ASSERT_TRUE(wait_until([&] { return batcher->writes() >= writes + 3; }));
            EXPECT_FALSE(batcher->done());
            EXPECT_EQ(stored(p.id), before);
            EXPECT_EQ(spilled(dir), before + refused);
            c.allow();
            boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
            // A write under way when the failure passed may still be failing then.
            ASSERT_TRUE(wait_until([&] { return batcher->done(); }));
            EXPECT_EQ(stored(p.id), before + refused);
            EXPECT_EQ(batcher->lost_lines(), 0u);
            EXPECT_EQ(files_in(dir), 0u);
            {
                std::lock_guard lock(mu);
                EXPECT_TRUE(said.empty());
            }
            io.join();
            continue;
        }

        // Tried once, said once, and the writer is over.
        ASSERT_TRUE(wait_until([&] { return batcher->done(); }, std::chrono::seconds(10)));
        EXPECT_EQ(batcher->writes(), writes + 1);
        const auto errors = logged.capture->find(spdlog::level::err,
                                                 "Failed to store log lines of execution process " + p.id.to_string());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("does not pass with time"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("11 line(s) (" + std::to_string(refused.size()) + " bytes)"), std::string::npos)
            << errors[0];
        EXPECT_NE(errors[0].find(c.process_gone ? "FOREIGN KEY" : "no logs here"), std::string::npos) << errors[0];

        // Later lines are neither stored nor kept on disk; finish() says they are lost.
        for (int i = 20; i < 30; ++i) batcher->push(numbered(i));
        auto finishing = boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future);
        ASSERT_EQ(finishing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        finishing.get();
        const std::string later = "10 line(s) of output (" + std::to_string(output_bytes(20, 30)) + " bytes) were lost";
        {
            std::lock_guard lock(mu);
            ASSERT_EQ(said.size(), c.process_gone ? 2u : 1u);
            if (c.process_gone) {
                // Nothing could ever store the refused lines: they are gone with it.
                EXPECT_EQ(said[0].rfind("11 line(s) of output (" + std::to_string(65537 + output_bytes(10, 20)) +
                                            " bytes) were lost",
                                        0),
                          0u)
                    << said[0];
            }
            EXPECT_EQ(said.back().rfind(later, 0), 0u) << said.back();
        }
        if (c.process_gone) {
            EXPECT_EQ(batcher->lost_lines(), 21u);
            EXPECT_EQ(files_in(dir), 0u);
            io.join();
            continue;
        }
        // The next start stores what the spill kept, after what was stored, once the
        // database takes it.
        EXPECT_EQ(batcher->lost_lines(), 10u);
        EXPECT_EQ(spilled(dir), before + refused);
        exec("DROP TRIGGER refuse_logs");
        EXPECT_EQ(await(ExecutionProcessLogs::replay_spills(pool(), dir)), 1u);
        EXPECT_EQ(stored(p.id), before + refused);
        EXPECT_EQ(files_in(dir), 0u);
        io.join();
    }
}

// The spill says it holds a line only when it does: after a failed write the lines
// that follow are not its, and once its pause after the failure has passed and the
// disk has room again it keeps the later ones, at their offsets in the log.
TEST_F(LogSpillTest, ASpillThatCouldNotWriteHoldsOnlyWhatItKept) {
    const auto offset = numbered(0).size();
    for (const auto& [pause, kept_again] : {std::pair{std::chrono::milliseconds(0), true},
                                            std::pair{std::chrono::milliseconds(std::chrono::hours(1)), false}}) {
        SCOPED_TRACE(pause.count());
        const auto blocker = env_.root() / "blocked";
        write_file(blocker, "a file where the folder should be");
        const auto dir = blocker / "spill";
        LogSpill spill(dir, process_.id, 1000, pause);
        spill.append(numbered(0));
        EXPECT_FALSE(spill.holds_from(0));

        fs::remove(blocker);
        spill.append(numbered(1));
        EXPECT_FALSE(spill.holds_from(0));
        EXPECT_EQ(spill.holds_from(offset), kept_again);
        const auto segment = dir / (process_.id.to_string() + "." + std::to_string(offset) + ".spill");
        if (kept_again) {
            EXPECT_EQ(read_file(segment).substr(0, numbered(1).size()), numbered(1));
        } else {
            EXPECT_FALSE(fs::exists(segment));
        }
        spill.stop();
        EXPECT_FALSE(spill.holds_from(offset));
        fs::remove_all(blocker);
    }
}

TEST_F(LogSpillTest, ReplayStoresWhatTheDatabaseMissesOnce) {
    const auto all = lines(0, 30);
    const auto cut = lines(0, 10).size();
    const auto mid = lines(0, 20).size();
    struct Case {
        const char* name;
        std::string stored_before;
        std::vector<std::pair<std::uint64_t, std::string>> segments;
        std::string stored_after;
    };
    const std::vector<Case> cases = {
        {"nothing stored yet", "", {{0, all}}, all},
        {"stored up to the middle of the second segment",
         lines(0, 15),
         {{0, all.substr(0, cut)}, {cut, all.substr(cut, mid - cut)}, {mid, all.substr(mid)}},
         all},
        {"a segment already stored whole is skipped", lines(0, 10), {{0, all.substr(0, cut)}, {cut, all.substr(cut)}},
         all},
        {"everything stored", all, {{0, all.substr(0, cut)}, {cut, all.substr(cut)}}, all},
        {"a line cut short by the crash is left out", "", {{0, all + "{\"Stdout\":\"li"}}, all},
        {"the reserved tail of the segment left open is not part of the log", lines(0, 5),
         {{0, all + std::string(300, '\0')}}, all},
        {"a stored log that ends inside a spilled line is left alone", all.substr(0, cut + 3), {{0, all}},
         all.substr(0, cut + 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = process(process_.chat_id);
        if (!c.stored_before.empty()) await(ExecutionProcessLogs::append_log_line(pool(), p.id, c.stored_before));
        for (const auto& [offset, text] : c.segments) segment(p.id, offset, text);
        await(ExecutionProcessLogs::replay_spills(pool(), dir_));
        EXPECT_EQ(stored(p.id), c.stored_after);
        EXPECT_EQ(files_in(dir_), 0u);
        // A second start finds nothing more to do.
        await(ExecutionProcessLogs::replay_spills(pool(), dir_));
        EXPECT_EQ(stored(p.id), c.stored_after);
    }
}

TEST_F(LogSpillTest, ReplayDropsTheLogOfAProcessThatIsGoneAndIgnoresOtherFiles) {
    segment(Uuid::new_v4(), 0, lines(0, 3));
    segment(process_.id, 0, lines(0, 3));
    write_file(dir_ / "notes.txt", "kept");
    const auto spare = dir_ / (Uuid::new_v4().to_string() + ".next");  // made ahead, never used
    write_file(spare, std::string(100, '\0'));
    EXPECT_EQ(await(ExecutionProcessLogs::replay_spills(pool(), dir_)), 1u);
    EXPECT_EQ(stored(process_.id), lines(0, 3));
    EXPECT_EQ(files_in(dir_), 0u);
    EXPECT_FALSE(fs::exists(spare));
    EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
    // No folder: nothing to replay.
    EXPECT_EQ(await(ExecutionProcessLogs::replay_spills(pool(), env_.root() / "none")), 0u);
}

// A segment the replay cannot read (here a link, which it does not follow) is passed
// over and said; what it can read is stored, and the link goes, not what it names.
TEST_F(LogSpillTest, ReplayPassesOverASegmentItCannotRead) {
    LogCaptureGuard logged;
    const auto cut = lines(0, 10).size();
    segment(process_.id, 0, lines(0, 10));
    const auto elsewhere = env_.root() / "elsewhere";
    write_file(elsewhere, lines(10, 20));
    const auto link = dir_ / (process_.id.to_string() + "." + std::to_string(cut) + ".spill");
    fs::create_symlink(elsewhere, link);
    const auto other = process(process_.chat_id);
    segment(other.id, 0, lines(0, 3));

    EXPECT_EQ(await(ExecutionProcessLogs::replay_spills(pool(), dir_)), 2u);
    EXPECT_EQ(stored(process_.id), lines(0, 10));
    EXPECT_EQ(stored(other.id), lines(0, 3));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read_file(elsewhere), lines(10, 20));
    EXPECT_EQ(logged.capture->find(spdlog::level::warn, link.filename().string() + " of execution " +
                                                            process_.id.to_string() + " cannot be read")
                  .size(),
              1u);
}

}  // namespace
}  // namespace orvanta::testing
