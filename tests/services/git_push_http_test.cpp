// Push over HTTPS to a loopback server of the test's own (git http-backend behind
// a tiny TLS server): the token travels only in the extra header, only to the
// GitHub host, and never on a command line or in the repository's configuration.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "services/git.hpp"
#include "support/git_fixture.hpp"

namespace orvanta::services {
namespace {

namespace fs = std::filesystem;

// Pushes a commit through GitService to a TLS server inside the test process, then checks what the
// server received, what was put on git's command lines and what the repository's config holds.
// SetUp builds the certificate, the bare remote and the server, then puts a logging git wrapper
// first on PATH and creates the repository to push from. The server handles one connection at a
// time on its own thread and hands each request that carries credentials to git http-backend. The
// test thread reads the recorded Authorization values through a locked copy. The server must be
// listening before the remote URL is built, because its port is known only then.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

/// HTTPS front of `git http-backend` serving the bare repositories under `root`.
/// Requests without an Authorization header get 401, like GitHub's.
class LoopbackGitServer {
public:
    // Starts the thread last, in the body: by then the context, socket and port are set and the
    // members declared after thread_ are built. The socket already listens, so a client may
    // connect as soon as the constructor returns.
    LoopbackGitServer(fs::path root, fs::path cert, fs::path key) : root_(std::move(root)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes the kernel pick a free one;
        // getsockname below reads it back in network byte order.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The join must come before the close and the free, since serve() uses both the socket and the
    // context. It waits for the request in progress, or for at most one poll timeout when idle.
    ~LoopbackGitServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return port_; }
    /// The Authorization header of every request, empty when a request had none.
    std::vector<std::string> authorizations() {
        // Returns a copy made under the lock, because the server thread may append while the
        // caller iterates.
        std::lock_guard g(mutex_);
        return auths_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms timeout lets the loop look at stop_ when nobody connects; a timeout (0)
            // and an error (-1) both go round again.
            if (::poll(&p, 1, 100) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, client);
            // One request per connection: whichever way handle() returns, the connection is shut
            // down and closed, as the "Connection: close" in the replies announces.
            if (SSL_accept(ssl) == 1) handle(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(client);
        }
    }

    // Appends what one SSL_read yields, at most 16384 bytes. End of stream and errors both give
    // false, so callers treat them alike.
    static bool read_some(SSL* ssl, std::string& buf) {
        char tmp[16384];
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }

    // Reads one whole request, records its Authorization value, then answers 401 or runs
    // http-backend and turns its CGI output into an HTTP response. A connection that ends inside
    // the headers or a chunk is dropped without a record or a reply.
    void handle(SSL* ssl) {
        std::string buf;
        size_t header_end;
        // A read can end anywhere, so the search is repeated over the whole buffer. Bytes beyond
        // the blank line already belong to the body.
        while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!read_some(ssl, buf)) return;
        }
        std::istringstream head(buf.substr(0, header_end));
        std::string method, target, version, line;
        head >> method >> target >> version;
        // Extraction with >> stops before the "\r" of the request line; this consumes the rest so
        // that the loop starts at the first header.
        std::getline(head, line);
        std::map<std::string, std::string> headers;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Names are stored in lower case because HTTP header names ignore case:
            // "Content-Length: 12" becomes "content-length" with "12". A repeated header keeps its
            // last value.
            headers[lower(line.substr(0, colon))] = value;
        }
        std::string body = buf.substr(header_end + 4);
        // A client that sends Expect may hold its body back until it sees this interim reply, so
        // it has to go out before the body is read. The -1 leaves out the terminating NUL.
        if (headers.count("expect")) {
            const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            SSL_write(ssl, cont, sizeof cont - 1);
        }
        if (headers.count("content-length")) {
            size_t want = std::stoul(headers["content-length"]);
            while (body.size() < want && read_some(ssl, body)) {
            }
        } else if (lower(headers["transfer-encoding"]) == "chunked") {
            // Decodes chunks from raw, which may hold several or only part of one. For
            // "5\r\nhello\r\n", eol is 1 and size is 5, so 1+2+5+2 = 10 bytes are needed, 5 are
            // copied from offset 3 and 10 are erased. The chunk of size 0 ends the body.
            std::string raw = body, decoded;
            for (;;) {
                size_t eol;
                while ((eol = raw.find("\r\n")) == std::string::npos) {
                    if (!read_some(ssl, raw)) return;
                }
                size_t size = std::stoul(raw.substr(0, eol), nullptr, 16);
                while (raw.size() < eol + 2 + size + 2) {
                    if (!read_some(ssl, raw)) return;
                }
                decoded += raw.substr(eol + 2, size);
                raw.erase(0, eol + 2 + size + 2);
                if (size == 0) break;
            }
            body = decoded;
        }
        {
            // Recorded before the 401 decision, so a request without credentials shows up as an
            // empty string. The block releases the lock before git is run.
            std::lock_guard g(mutex_);
            auths_.push_back(headers.count("authorization") ? headers["authorization"] : "");
        }
        if (!headers.count("authorization")) {
            const char unauthorized[] =
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n";
            SSL_write(ssl, unauthorized, sizeof unauthorized - 1);
            return;
        }

        fs::path body_file = root_ / ("body-" + std::to_string(counter_++));
        {
            // The inner block closes the stream, so the body is completely written before the
            // shell opens the file as standard input.
            std::ofstream f(body_file, std::ios::binary);
            f << body;
        }
        auto q = target.find('?');
        services::git::ProcessSpec spec;
        spec.program = "/bin/sh";
        // After -c, the shell takes the next argument as $0 and the one after as $1, so both paths
        // reach it as arguments and need no quoting inside the script.
        spec.args = {"-c", "exec \"$0\" http-backend < \"$1\"", services::git::find_executable("git")->string(),
                     body_file.string()};
        // The CGI variables http-backend works from. The target
        // "/remote.git/info/refs?service=git-receive-pack" splits into PATH_INFO
        // "/remote.git/info/refs" and the query after "?"; without a "?" the whole target is the
        // path. REMOTE_USER marks the client as authenticated, which http-backend requires by
        // default before it accepts a push. CONTENT_LENGTH counts the body after chunk decoding.
        spec.env = {{"GIT_PROJECT_ROOT", root_.string()},
                    {"GIT_HTTP_EXPORT_ALL", "1"},
                    {"REQUEST_METHOD", method},
                    {"PATH_INFO", target.substr(0, q)},
                    {"QUERY_STRING", q == std::string::npos ? "" : target.substr(q + 1)},
                    {"CONTENT_TYPE", headers["content-type"]},
                    {"CONTENT_LENGTH", std::to_string(body.size())},
                    {"HTTP_CONTENT_ENCODING", headers["content-encoding"]},
                    {"GIT_PROTOCOL", headers["git-protocol"]},
                    {"REMOTE_USER", "tester"},
                    {"REMOTE_ADDR", "127.0.0.1"}};
        auto r = services::git::run_process(spec);
        std::string& out = r.stdout_bytes;
        // The CGI headers may end in CRLF or bare LF pairs, so both are tried; skip is the length
        // of the separator found. With neither, the whole output becomes the body.
        size_t split = out.find("\r\n\r\n");
        size_t skip = 4;
        if (split == std::string::npos) {
            split = out.find("\n\n");
            skip = 2;
        }
        std::string cgi_headers = split == std::string::npos ? "" : out.substr(0, split);
        std::string cgi_body = split == std::string::npos ? out : out.substr(split + skip);
        std::string status = "200 OK";
        std::string response_headers;
        std::istringstream hs(cgi_headers);
        while (std::getline(hs, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // CGI reports its result in a Status header, which belongs in the HTTP status line and
            // is not forwarded: "Status: 404 Not Found" gives "404 Not Found". Without one the
            // reply stays 200 OK.
            if (lower(line.substr(0, 7)) == "status:") {
                status = line.substr(8);
            } else if (!line.empty()) {
                response_headers += line + "\r\n";
            }
        }
        std::string response = "HTTP/1.1 " + status + "\r\n" + response_headers +
                               "Content-Length: " + std::to_string(cgi_body.size()) + "\r\nConnection: close\r\n\r\n" +
                               cgi_body;
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    }

    fs::path root_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Set by the destructor on the test thread and read by serve() on the server thread, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    // Guarded by mutex_: handle() appends to it, authorizations() copies it.
    std::vector<std::string> auths_;
    std::atomic<int> counter_{0};
};

class GitPushHttpTest : public test::GitFixture {
protected:
    void SetUp() override {
        GitFixture::SetUp();
        auto openssl = git::find_executable("openssl");
        // The skip leaves SetUp here, so TearDown can meet an empty server_; resetting a null
        // pointer does nothing.
        if (!openssl) GTEST_SKIP() << "openssl is needed to make the test certificate";
        git::ProcessSpec spec;
        spec.program = *openssl;
        spec.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                     "-keyout", (root_ / "key.pem").string(), "-out", (root_ / "cert.pem").string()};
        ASSERT_TRUE(git::run_process(spec).success());
        // The certificate is self-signed, so git would refuse the connection if it verified it.
        set_env("GIT_SSL_NO_VERIFY", "1");

        served_ = root_ / "served";
        fs::create_directories(served_);
        remote_ = served_ / "remote.git";
        fs::create_directories(remote_);
        git(remote_, {"init", "-q", "--bare", "-b", "main"});
        server_ = std::make_unique<LoopbackGitServer>(served_, root_ / "cert.pem", root_ / "key.pem");
        host_ = "127.0.0.1:" + std::to_string(server_->port());

        // A git on PATH that records every command line it is given.
        fs::path bin = root_ / "bin";
        argv_log_ = root_ / "argv.log";
        // The wrapper logs its arguments joined on one line and then runs the real git with them
        // unchanged. The real path is resolved here, before PATH changes; looked up later by name,
        // the wrapper would find itself.
        write(bin / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + argv_log_.string() + "'\nexec '" +
                               git::find_executable("git")->string() + "' \"$@\"\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

        repo_ = init_repo();
        git(repo_, {"remote", "add", "origin", "https://" + host_ + "/remote.git"});
        commit_file(repo_, "feature.txt", "feature\n", "feature");
    }
    void TearDown() override {
        // Stops the server thread first, because it works on files below root_, which the base
        // fixture manages.
        server_.reset();
        GitFixture::TearDown();
    }

    std::unique_ptr<LoopbackGitServer> server_;
    fs::path served_, remote_, repo_, argv_log_;
    std::string host_;
};

TEST_F(GitPushHttpTest, TokenTravelsOnlyInTheExtraHeader) {
    const std::string token = "ghp_test-token:with-colon";
    // Naming the loopback server as the GitHub host is what makes the service send the token to
    // it.
    GitService service(host_);
    service.push_to_github(repo_, "main", token);
    EXPECT_EQ(trimmed(git(remote_, {"rev-parse", "main"})), head(repo_));

    auto auths = server_->authorizations();
    ASSERT_FALSE(auths.empty());
    // The server stores only the header's value, so the name is cut from the expected text.
    const std::string expected = GitCli::token_header(token).substr(std::string("Authorization: ").size());
    // No empty entry is accepted either: the header must be on the first request already, not only
    // on a retry after a 401.
    for (const auto& a : auths) EXPECT_EQ(a, expected);

    // Basic credentials are merely base64, so the encoded form gives the token away as much as the
    // plain one; both are searched for.
    const std::string encoded = expected.substr(std::string("Basic ").size());
    for (const fs::path& f : {argv_log_, repo_ / ".git" / "config"}) {
        auto text = read(f);
        EXPECT_EQ(text.find(token), std::string::npos) << f;
        EXPECT_EQ(text.find(encoded), std::string::npos) << f;
    }
    // The command line names the environment variable, not the value. Finding it also shows that
    // the wrapper logged the push, so the searches above did not run on an empty log.
    EXPECT_NE(read(argv_log_).find("http.extraHeader=GIT_HTTP_EXTRAHEADER"), std::string::npos);
    EXPECT_EQ(trimmed(git(repo_, {"rev-parse", "--abbrev-ref", "main@{upstream}"})), "origin/main");
}

TEST_F(GitPushHttpTest, OtherHostsNeverSeeTheToken) {
    const std::string token = "ghp_secret";
    GitService service;  // GitHub's own host: the loopback server is someone else
    try {
        service.push_to_github(repo_, "main", token);
        ADD_FAILURE() << "the server asks for credentials that nobody sends";
    } catch (const GitServiceError& e) {
        // Asserted, not just expected, so that cli_error() is dereferenced only for the kind that
        // carries a CLI error.
        ASSERT_EQ(e.kind(), GitServiceError::Kind::GitCLI) << e.what();
        EXPECT_EQ(e.cli_error()->kind(), GitCliError::Kind::AuthFailed) << e.what();
        EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
    }
    // An empty entry stands for a request that came without the header.
    for (const auto& a : server_->authorizations()) EXPECT_EQ(a, "");
    EXPECT_EQ(read(argv_log_).find("extraHeader"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::services
