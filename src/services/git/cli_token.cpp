// The network commands of the git program (push, fetch, pull) with the GitHub
// token, and how their failures are told apart.

#include <fmt/format.h>

#include "services/git/cli_support.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

namespace {

// Runs push, fetch and pull against an explicit URL. The public methods check the branch or
// refspec and hand over to token_command, which asks may_send_token whether this remote may see
// the token, passes it as an HTTP header through the environment, and runs git under the network
// time limit. On failure the header and token are cut out of the message before classify_cli_error
// turns git's wording into an error kind.
std::shared_ptr<spdlog::logger> log() {
    static auto l = utils::logger("services::cli_token");
    return l;
}

}  // namespace

using utils::text::ascii_lower;

GitCliError GitCli::classify_cli_error(const GitCliError& error) {
    if (error.kind() != GitCliError::Kind::CommandFailed) return error;
    auto lower = ascii_lower(error.text());
    // Credentials are looked for before rejections, so a message holding phrases of both groups is
    // reported as an authentication failure. The phrases are in lower case to match the lowered
    // copy; the error keeps the original text.
    for (auto phrase : {"authentication failed", "could not read username", "invalid username or password"}) {
        if (lower.find(phrase) != std::string::npos) return GitCliError::auth_failed(error.text());
    }
    for (auto phrase : {"non-fast-forward", "failed to push some refs", "fetch first",
                        "updates were rejected because the tip"}) {
        if (lower.find(phrase) != std::string::npos) return GitCliError::push_rejected(error.text());
    }
    return error;
}

std::string GitCli::token_header(const std::string& token) {
    return "Authorization: Basic " + utils::base64::encode("x-access-token:" + token);
}

bool GitCli::may_send_token(const std::string& url) const {
    if (github_host_.empty()) return false;
    if (ascii_lower(url.substr(0, 8)) != "https://") return false;
    std::string rest = url.substr(8);
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (end == std::string::npos || rest[end] != '/') return false;
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    authority = ascii_lower(authority);
    std::string host = ascii_lower(github_host_);
    return authority == host || authority == host + ":443";
}

std::string GitCli::token_command(const fs::path& folder, const std::string& verb, const std::string& url,
                                  const std::string& last, const std::string& token) const {
    // A leading dash is refused here even though "--" also precedes the URL below.
    if (url.empty() || url[0] == '-') throw GitCliError::command_failed("invalid remote URL");
    // The failure is told apart by git's English words.
    Env env = git::with_fixed_locale({{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}, {"SSH_ASKPASS", ""}});
    std::vector<std::string> args;
    const bool with_token = !token.empty() && may_send_token(url);
    const std::string header = with_token ? token_header(token) : std::string();
    if (with_token) {
        env.emplace_back("GIT_HTTP_EXTRAHEADER", header);
        // Traces of HTTP traffic must not show the header even if the user asked for them.
        env.emplace_back("GIT_TRACE_REDACT", "1");
        // The arguments name only the environment variable, which keeps the token out of the
        // process list. The empty credential.helper clears the configured helpers. These are
        // options of git itself, so they must come before the verb.
        args = {"-c", "credential.helper=", "--config-env", "http.extraHeader=GIT_HTTP_EXTRAHEADER"};
    } else if (!token.empty()) {
        log()->debug("Not sending the GitHub token to a remote outside https://{}/", github_host_);
    }
    args.push_back(verb);
    args.push_back("--");
    args.push_back(url);
    args.push_back(last);
    try {
        return git_with_env(folder, args, env, kNetworkTimeout);
    } catch (const GitCliError& e) {
        if (!with_token || e.text().empty()) throw classify_cli_error(e);
        std::string text = e.text();
        // Longest form first: the header contains the encoded pair, so replacing the pair earlier
        // would leave the rest of the header in the text.
        text = utils::text::replace_all(std::move(text), header, "[redacted]");
        text = utils::text::replace_all(std::move(text), utils::base64::encode("x-access-token:" + token), "[redacted]");
        text = utils::text::replace_all(std::move(text), token, "[redacted]");
        GitCliError scrubbed = e.kind() == GitCliError::Kind::CommandFailed ? GitCliError::command_failed(text) : e;
        throw classify_cli_error(scrubbed);
    }
}

void GitCli::push_with_token(const fs::path& worktree, const std::string& url, const std::string& branch,
                             const std::string& token) const {
    git::require_branch(branch);
    // No leading "+", so git refuses a push that is not a fast-forward, which classify_cli_error
    // reports as rejected.
    token_command(worktree, "push", url, fmt::format("refs/heads/{0}:refs/heads/{0}", branch), token);
}

void GitCli::fetch_with_token_and_refspec(const fs::path& repo, const std::string& url, const std::string& refspec,
                                          const std::string& token) const {
    git::require_revision(refspec);
    token_command(repo, "fetch", url, refspec, token);
}

void GitCli::pull(const fs::path& folder, const std::string& url, const std::string& branch,
                  const std::string& token) const {
    git::require_revision(branch);
    token_command(folder, "pull", url, branch, token);
}

}  // namespace orvanta::services
