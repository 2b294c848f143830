/*
 * Carries out GitHub REST operations as coroutines around one blocking call, request(), and maps
 * the JSON answers to plain structs. Each repository or pull request operation packs its calls
 * into an attempt function that with_retry hands to utils::spawn_blocking and repeats after
 * failures; check_token makes its single call without that loop. Failures travel as
 * GitHubServiceError: request() classifies them through from_client, the operations replace a
 * general Client error with their own wording, and with_retry gives up at once on the access
 * kinds. The attempts capture the service by pointer, so it must outlive every coroutine started
 * on it.
 */
#include "services/github/github_service.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "utils/blocking.hpp"
#include "utils/datetime.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::services::github {
namespace {

namespace asio = boost::asio;

auto log() { return utils::logger("services::github::github_service"); }

// Paths passed to request() begin with a slash, so trailing ones are dropped from the base:
// "api/v3/" plus "/user" gives "api/v3/user", not "api/v3//user".
std::string trimmed_base(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A missing key, a JSON null and a value of another type all give an empty string, so the mappers
// never throw over a field that lacks text. find() on a value that is not an object returns end(),
// which covers that case too.
std::string string_or_empty(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

GitHubSettings GitHubSettings::from_environment() {
    GitHubSettings s;
    // A variable that is set but empty counts as unset and keeps the default.
    if (const char* api = std::getenv("ORVANTA_GITHUB_API_URL"); api && *api) s.api_url = api;
    if (const char* web = std::getenv("ORVANTA_GITHUB_WEB_URL"); web && *web) s.web_url = web;
    return s;
}

std::string ClientError::text() const {
    // Without a status no answer was usable, so the message stands alone instead of being
    // presented as GitHub's words.
    if (!status) return message;
    return fmt::format("GitHub answered {} {}: {}", *status, reason_phrase(*status), message);
}

// Builds what() from the kind while detail_ keeps the bare text, so reclassified() can wrap a
// detail without stacking prefixes. The base class is initialised before the members, so the
// lambda has read detail before it is moved into detail_.
GitHubServiceError::GitHubServiceError(Kind kind, std::string detail)
    : std::runtime_error([&] {
          switch (kind) {
          case Kind::Repository: return "Repository error: " + detail;
          case Kind::PullRequest: return "Pull request error: " + detail;
          case Kind::Branch: return "Branch error: " + detail;
          case Kind::TokenInvalid: return std::string("GitHub token is invalid or expired.");
          case Kind::InsufficientPermissions: return std::string("Insufficient permissions");
          case Kind::RepoNotFoundOrNoAccess: return std::string("GitHub repository not found or no access");
          case Kind::Client:
          case Kind::GitService: break;
          }
          return detail;
      }()),
      kind_(kind),
      detail_(std::move(detail)) {}

GitHubServiceError GitHubServiceError::client(ClientError e) { return {Kind::Client, e.text()}; }

// Order matters: the credential messages are tested before 403, so a 403 saying "Bad credentials"
// becomes TokenInvalid rather than InsufficientPermissions. Without a status the text comes from
// the transport or the decoder and is not searched, so it stays a Client error and can be retried.
GitHubServiceError GitHubServiceError::from_client(ClientError e) {
    if (e.status) {
        if (*e.status == 401) return token_invalid();
        const std::string message = utils::text::ascii_lower(e.message);
        if (message.find("bad credentials") != std::string::npos || message.find("token expired") != std::string::npos)
            return token_invalid();
        if (*e.status == 403) return insufficient_permissions();
    }
    return client(std::move(e));
}

// Git failures that classify_for_github ties to access map to the same kinds as REST failures, so
// callers can test both with is_access_error(). Anything else keeps git's own text.
GitHubServiceError GitHubServiceError::from_git(const GitServiceError& e) {
    switch (classify_for_github(e)) {
    case GitHubFailure::TokenInvalid: return token_invalid();
    case GitHubFailure::InsufficientPermissions: return insufficient_permissions();
    case GitHubFailure::RepoNotFoundOrNoAccess: return repo_not_found_or_no_access();
    case GitHubFailure::GitService: break;
    }
    return git_service(e.what());
}

// These kinds end with_retry at once, since repeating the call with the same token would not help.
// A new kind that waiting cannot cure belongs here as well.
bool GitHubServiceError::is_access_error() const {
    return kind_ == Kind::TokenInvalid || kind_ == Kind::InsufficientPermissions ||
           kind_ == Kind::RepoNotFoundOrNoAccess;
}

GitHubRepoInfo GitHubRepoInfo::from_remote_url(const std::string& url) {
    // Matched without backtracking: a remote is text an agent in the worktree can set.
    static const RE2 pattern(R"(github\.com[:/]([^/]+)/([^/]+?)(?:\.git)?(?:/|$))", [] {
        // Latin-1 makes each byte one character, so a remote that is not valid UTF-8 can still
        // match.
        RE2::Options bytes;
        bytes.set_encoding(RE2::Options::EncodingLatin1);
        return bytes;
    }());
    GitHubRepoInfo info;
    // The match may start anywhere, which lets one pattern serve both the ssh and the https form.
    // The name is matched lazily so that the optional suffix can take ".git":
    // "github.com:acme/tool.git" gives "acme" and "tool", and "github.com/acme/tool/pulls" gives
    // the same pair.
    if (!RE2::PartialMatch(url, pattern, &info.owner, &info.repo_name))
        throw GitHubServiceError::repository("Invalid GitHub URL format: " + url);
    return info;
}

// Tolerates incomplete answers: an absent or mistyped field keeps its default, so id stays 0,
// is_private false and description empty. Callers get no error for such a field.
RepositoryInfo RepositoryInfo::from_github(const nlohmann::json& repo) {
    RepositoryInfo r;
    if (auto it = repo.find("id"); it != repo.end() && it->is_number_integer()) r.id = it->get<std::int64_t>();
    r.name = string_or_empty(repo, "name");
    r.full_name = string_or_empty(repo, "full_name");
    if (auto owner = repo.find("owner"); owner != repo.end() && owner->is_object())
        r.owner = string_or_empty(*owner, "login");
    if (auto it = repo.find("description"); it != repo.end() && it->is_string()) r.description = it->get<std::string>();
    r.clone_url = string_or_empty(repo, "clone_url");
    r.ssh_url = string_or_empty(repo, "ssh_url");
    // Fallback for an answer without a default branch; the next lines replace it when GitHub names
    // one.
    r.default_branch = "main";
    if (auto it = repo.find("default_branch"); it != repo.end() && it->is_string())
        r.default_branch = it->get<std::string>();
    if (auto it = repo.find("private"); it != repo.end() && it->is_boolean()) r.is_private = it->get<bool>();
    return r;
}

GitHubService::GitHubService(std::string token, GitHubSettings settings)
    : token_(std::move(token)), settings_(std::move(settings)) {
    // request() pastes the token into a header line, and a line break inside it would end that
    // line early. The check reads token_ because the parameter has already been moved from.
    if (token_.find_first_of("\r\n") != std::string::npos)
        throw GitHubServiceError::client({std::nullopt, "the token is not a valid header value"});
}

nlohmann::json GitHubService::request(const std::string& method, const std::string& path,
                                      const std::optional<nlohmann::ordered_json>& body) const {
    HttpRequest req;
    req.method = method;
    req.url = trimmed_base(settings_.api_url) + path;
    // The token goes out with every request, whatever host settings_.api_url names.
    req.headers = {"Authorization: Bearer " + token_, "User-Agent: orvanta-app",
                   "Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"};
    if (body) {
        req.body = body->dump();
        req.headers.push_back("Content-Type: application/json");
    }
    req.timeout = std::chrono::seconds(60);
    HttpAnswer answer;
    try {
        answer = perform(req);
    } catch (const TransportError& e) {
        // No status is set, so from_client yields a Client error, which with_retry repeats.
        throw GitHubServiceError::from_client({std::nullopt, e.what()});
    }
    // With exceptions turned off, text that is not JSON gives a discarded value. The status can
    // then be judged first, and an HTML error page still reports its status.
    auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status < 200 || answer.status > 299) {
        // The raw body serves as the message when it is not a JSON object. For an object its
        // "message" field is used, which leaves the text empty if that field is missing.
        std::string message = answer.body;
        if (!parsed.is_discarded() && parsed.is_object()) message = string_or_empty(parsed, "message");
        throw GitHubServiceError::from_client({answer.status, message});
    }
    // A success status with an empty body also ends here, since empty text is not valid JSON.
    if (parsed.is_discarded()) throw GitHubServiceError::from_client({std::nullopt, "error decoding GitHub's answer"});
    return parsed;
}

// Runs the attempt up to four times, passing its number from 0 to 3. Only GitHubServiceError is
// caught; any other exception leaves at once. The job refers to attempt by reference, which holds
// because this coroutine's frame keeps the parameter alive while it awaits the job.
template <class T>
asio::awaitable<T> GitHubService::with_retry(std::function<T(int attempt)> attempt) const {
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    auto base = settings_.retry_base;
    constexpr int kRetries = 3;
    for (int n = 0;; ++n) {
        // The error is carried out of the handler because co_await is not allowed inside a catch
        // block, and the delay below needs it.
        std::optional<GitHubServiceError> failure;
        try {
            auto job = [&attempt, n] { return attempt(n); };
            co_return co_await utils::spawn_blocking(std::move(job));
        } catch (const GitHubServiceError& e) {
            failure = e;
        }
        // The last failure is rethrown unchanged. Failures reworded as Repository, Branch or
        // PullRequest are not access errors, so they are repeated like a plain Client error.
        if (failure->is_access_error() || n == kRetries) throw *failure;
        // The cap applies before the random factor of 1 to 2, so a wait can reach twice the cap.
        // With the defaults the three waits fall in 1 to 2, 2 to 4 and 4 to 8 seconds; the
        // randomness keeps clients that failed together from retrying together.
        const auto capped = std::min(base, settings_.retry_cap);
        const double seconds = std::chrono::duration<double>(capped).count() * (1.0 + fraction(rng));
        log()->warn("GitHub API call failed, retrying after {:.2f}s: {}", seconds, failure->what());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The explicit cast is needed because a floating-point duration does not convert
        // implicitly to the clock's integer ticks.
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        co_await timer.async_wait(asio::use_awaitable);
        base *= 2;
    }
}

asio::awaitable<void> GitHubService::check_token() const {
    // The answer is discarded: returning normally means GitHub accepted the token, and a rejected
    // one surfaces as the exception from request().
    auto job = [this] { (void)request("GET", "/user"); };
    co_await utils::spawn_blocking(std::move(job));
}

namespace {

// Owner and name can come from a remote URL, so both are encoded to remain single path segments.
std::string repo_path(const GitHubRepoInfo& repo) {
    return "/repos/" + url_encode(repo.owner) + "/" + url_encode(repo.repo_name);
}

/// A `Client` failure replaced by the operation's own error; access errors unchanged.
template <class Make>
GitHubServiceError reclassified(const GitHubServiceError& e, Make make) {
    // Takes detail() rather than what(), so the text is the client's own. A 404 on a repository
    // then reads "Repository error: Cannot access repository acme/tool: GitHub answered 404 ...".
    if (e.kind() == GitHubServiceError::Kind::Client) return make(e.detail());
    return e;
}

}  // namespace

asio::awaitable<RepositoryInfo> GitHubService::get_repository(GitHubRepoInfo repo) const {
    // The attempt owns a copy of repo because it can run several times, each time outside this
    // coroutine's own body.
    std::function<RepositoryInfo(int)> attempt = [this, repo](int) {
        try {
            return RepositoryInfo::from_github(request("GET", repo_path(repo)));
        } catch (const GitHubServiceError& e) {
            throw reclassified(e, [&](const std::string& text) {
                return GitHubServiceError::repository("Cannot access repository " + repo.owner + "/" + repo.repo_name +
                                                      ": " + text);
            });
        }
    };
    co_return co_await with_retry(std::move(attempt));
}

asio::awaitable<std::vector<RepositoryInfo>> GitHubService::list_repositories(std::uint8_t page) const {
    std::function<std::vector<RepositoryInfo>(int)> attempt = [this, page](int) {
        nlohmann::json answer;
        try {
            answer = request("GET", "/user/repos?type=all&sort=updated&direction=desc&per_page=50&page=" +
                                        std::to_string(page));
        } catch (const GitHubServiceError& e) {
            throw reclassified(e, [](const std::string& text) {
                return GitHubServiceError::repository("Failed to list repositories: " + text);
            });
        }
        // An answer that parses but is not a list would otherwise be iterated as if it were one.
        // The error has the Repository kind, so it is retried too.
        if (!answer.is_array())
            throw GitHubServiceError::repository("Failed to list repositories: error decoding GitHub's answer");
        std::vector<RepositoryInfo> out;
        for (const auto& r : answer) out.push_back(RepositoryInfo::from_github(r));
        log()->info("Retrieved {} repositories from GitHub (page {})", out.size(), page);
        return out;
    };
    co_return co_await with_retry(std::move(attempt));
}

// Shared by creation, lookup and status polling, so all three derive the status by the same rules.
db::models::PrInfo GitHubService::map_pull_request(const nlohmann::json& pr) {
    db::models::PrInfo info;
    if (auto it = pr.find("number"); it != pr.end() && it->is_number_integer()) info.number = it->get<std::int64_t>();
    info.url = string_or_empty(pr, "html_url");
    std::optional<utils::DateTime> merged_at;
    if (auto it = pr.find("merged_at"); it != pr.end() && it->is_string())
        merged_at = utils::DateTime::parse_rfc3339(it->get<std::string>());
    // GitHub's state is just "open" or "closed", so merged_at separates the two closed outcomes:
    // "closed" with a merge time is Merged, "closed" with null is Closed. A missing state gives
    // Unknown even if a merge time is present.
    const std::string state = string_or_empty(pr, "state");
    if (state.empty()) {
        info.status = db::models::MergeStatus::Unknown;
    } else if (state == "open") {
        info.status = db::models::MergeStatus::Open;
    } else if (merged_at) {
        info.status = db::models::MergeStatus::Merged;
    } else {
        info.status = db::models::MergeStatus::Closed;
    }
    info.merged_at = merged_at;
    // Copied whatever the status, so its presence does not prove a merge; for an open pull request
    // GitHub can put a test merge commit here.
    if (auto it = pr.find("merge_commit_sha"); it != pr.end() && it->is_string())
        info.merge_commit_sha = it->get<std::string>();
    return info;
}

// Each attempt checks the repository, then the base branch, then the head branch, so that a
// failure names the part that is missing instead of surfacing as a general refusal of the POST.
// All checks run again on a retry, and with_retry's attempt number decides whether an existing
// pull request is looked for first.
asio::awaitable<db::models::PrInfo> GitHubService::create_pr(GitHubRepoInfo repo, CreatePrRequest pr) const {
    std::function<db::models::PrInfo(int)> attempt = [this, repo, pr](int n) {
        const std::string base_path = repo_path(repo);
        try {
            (void)request("GET", base_path);
        } catch (const GitHubServiceError& e) {
            throw reclassified(e, [&](const std::string& text) {
                return GitHubServiceError::repository("Cannot access repository " + repo.owner + "/" + repo.repo_name +
                                                      ": " + text);
            });
        }
        try {
            (void)request("GET", base_path + "/git/ref/heads/" + pr.base_branch);
        } catch (const GitHubServiceError& e) {
            throw reclassified(e, [&](const std::string& text) {
                std::string hint;
                // The hint is left out when the base already is main, where it would suggest the
                // name that just failed.
                if (pr.base_branch != "main") hint = " Perhaps you meant to use main as your base branch instead?";
                return GitHubServiceError::branch("Base branch '" + pr.base_branch + "' does not exist: " + text +
                                                  hint);
            });
        }
        try {
            (void)request("GET", base_path + "/git/ref/heads/" + pr.head_branch);
        } catch (const GitHubServiceError& e) {
            throw reclassified(e, [&](const std::string& text) {
                return GitHubServiceError::branch("Head branch '" + pr.head_branch + "' does not exist: " + text);
            });
        }
        const auto created = [&]() -> std::optional<nlohmann::json> {
            // An earlier attempt may have opened the pull request and lost only the answer.
            if (n == 0) return std::nullopt;
            nlohmann::json open;
            try {
                // GitHub's head filter takes the form owner:branch. Encoding keeps the colon, and
                // slashes as in "feature/login", from being read as part of the query's structure.
                open = request("GET", base_path + "/pulls?state=open&head=" + url_encode(repo.owner + ":" +
                                                                                         pr.head_branch) +
                                          "&base=" + url_encode(pr.base_branch));
            } catch (const GitHubServiceError& e) {
                // An access error would hit the POST as well, so it ends the operation. Any other
                // lookup failure counts as nothing found, and the POST goes ahead.
                if (e.is_access_error()) throw;
                return std::nullopt;
            }
            // A pull request that was open before the call is found here as well: GitHub refuses
            // the first POST as a duplicate, and the retry returns the existing one.
            if (open.is_array() && !open.empty()) return open.front();
            return std::nullopt;
        }();
        nlohmann::json answer;
        if (created) {
            answer = *created;
        } else {
            nlohmann::ordered_json body = nlohmann::ordered_json::object();
            body["title"] = pr.title;
            body["head"] = pr.head_branch;
            body["base"] = pr.base_branch;
            // An absent body is sent as an empty string, so the field is present in each POST.
            body["body"] = pr.body.value_or("");
            try {
                answer = request("POST", base_path + "/pulls", body);
            } catch (const GitHubServiceError& e) {
                throw reclassified(e, [&](const std::string& text) {
                    return GitHubServiceError::pull_request("Failed to create PR for '" + pr.head_branch + " -> " +
                                                            pr.base_branch + "': " + text);
                });
            }
        }
        auto info = map_pull_request(answer);
        log()->info("Created GitHub PR #{} for branch {} in {}/{}", info.number, pr.head_branch, repo.owner,
                    repo.repo_name);
        return info;
    };
    co_return co_await with_retry(std::move(attempt));
}

// Reads the pull request once per successful call and returns its current state; nothing is stored
// or compared here, so noticing a change is up to the caller.
asio::awaitable<db::models::PrInfo> GitHubService::update_pr_status(GitHubRepoInfo repo, std::int64_t number) const {
    std::function<db::models::PrInfo(int)> attempt = [this, repo, number](int) {
        try {
            return map_pull_request(request("GET", repo_path(repo) + "/pulls/" + std::to_string(number)));
        } catch (const GitHubServiceError& e) {
            throw reclassified(e, [&](const std::string& text) {
                return GitHubServiceError::pull_request(fmt::format("Failed to get PR #{}: {}", number, text));
            });
        }
    };
    co_return co_await with_retry(std::move(attempt));
}

}  // namespace orvanta::services::github
