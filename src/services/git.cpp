/*
 * Does the repository work of the service with two tools. libgit2 reads branches, commits and
 * remotes, clones, sets up repositories and builds squash commits; the git command line, through
 * cli_, does the token fetches, hard resets and the commit of a deleted file. Public methods that
 * take a path open the repository anew, so no handle is shared between calls, while the static
 * helpers work on a handle passed in. Branch names are resolved local before remote. Command-line
 * failures are caught and rethrown as GitServiceError, so callers meet one family of errors from
 * both tools.
 */
#include "services/git.hpp"

#include "utils/datetime.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "services/git/internal.hpp"
#include "services/git/process.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/env.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
using namespace git;

namespace {

// A clone of a large repository may take long, but not forever.
constexpr auto kCloneTimeout = std::chrono::minutes(30);
// libgit2 asks again after every refused credential; three answers are enough.
constexpr int kMaxCredentialAttempts = 3;

std::chrono::sys_seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(utils::DateTime::now().time_point());
}

// Git stores names and messages as raw bytes, so the helpers below test them here before handing
// them out; null counts as not valid.
bool utf8(const char* s) { return s != nullptr && is_valid_utf8(s); }

// A detached HEAD also has the shorthand "HEAD", so callers cannot tell it from the fallback.
std::string ref_shorthand(git_reference* ref) {
    const char* s = git_reference_shorthand(ref);
    return utf8(s) ? std::string(s) : std::string("HEAD");
}

std::string author_of(git_commit* c) {
    const git_signature* a = git_commit_author(c);
    return a && utf8(a->name) ? std::string(a->name) : std::string("Unknown");
}

std::string summary_of(git_commit* c) {
    const char* s = git_commit_summary(c);
    return utf8(s) ? std::string(s) : std::string("(no subject)");
}

std::string message_of(git_commit* c) {
    const char* m = git_commit_message(c);
    return utf8(m) ? std::string(m) : std::string();
}

// A symbolic reference, such as origin/HEAD, has no direct target and is reported as a branch not
// found.
std::pair<std::size_t, std::size_t> branch_ahead_behind(git_repository* repo, git_reference* a, git_reference* b) {
    const git_oid* ta = git_reference_target(a);
    if (!ta) throw GitServiceError::branch_not_found("Branch not found");
    const git_oid* tb = git_reference_target(b);
    if (!tb) throw GitServiceError::branch_not_found("Branch not found");
    return git::ahead_behind(repo, *ta, *tb);
}

// What the clone callbacks share through libgit2's payload pointer. It lives on the stack of
// clone_repository, so the callbacks may use it only while git_clone runs.
struct CredentialState {
    std::optional<std::string> token;
    bool token_allowed = false;
    int attempts = 0;
    std::chrono::steady_clock::time_point deadline;
};

// Picks a credential by what the server accepts: the token for a password login if the URL may
// have it, otherwise an SSH key, otherwise just the user name. Returning 0 hands the credential in
// `out` to libgit2, which calls again if the server refuses it.
int credentials_cb(git_credential** out, const char* /*url*/, const char* username_from_url,
                   unsigned int allowed_types, void* payload) {
    auto* st = static_cast<CredentialState*>(payload);
    // Counts calls, not kinds of credential: the first three get an answer, the fourth ends the
    // clone. Without this limit a refused token would be offered again and again.
    if (++st->attempts > kMaxCredentialAttempts) {
        git_error_set_str(GIT_ERROR_NET, "authentication failed: credentials were refused");
        return GIT_EAUTH;
    }
    const char* user = username_from_url && *username_from_url ? username_from_url : "git";
    if (st->token && st->token_allowed && (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT))
        return git_credential_userpass_plaintext_new(out, user, st->token->c_str());
    if (allowed_types & GIT_CREDENTIAL_SSH_KEY) {
        // The agent is tried on the first call alone. If the server refuses its key, the second
        // call falls through to the key file instead of repeating the same offer.
        if (username_from_url && *username_from_url && st->attempts == 1 &&
            git_credential_ssh_key_from_agent(out, username_from_url) == 0)
            return 0;
        const auto home = utils::env::get("HOME");
        if (!home || home->empty()) {
            git_error_set_str(GIT_ERROR_NET, "Could not find home directory");
            return -1;
        }
        std::string key = (fs::path(*home) / ".ssh" / "id_rsa").string();
        // No public key is passed, so it is derived from the private one, and no passphrase, so a
        // key file protected by one does not work here.
        return git_credential_ssh_key_new(out, user, nullptr, key.c_str(), nullptr);
    }
    // Over SSH libgit2 asks for the name first when the URL carries none; the real credential is
    // requested in a later call.
    if (allowed_types & GIT_CREDENTIAL_USERNAME) return git_credential_username_new(out, user);
    // Tells libgit2 to carry on as if no credential callback had been set.
    return GIT_PASSTHROUGH;
}

int transfer_cb(const git_indexer_progress*, void* payload) {
    auto* st = static_cast<CredentialState*>(payload);
    // A value other than 0 from this callback makes libgit2 abort the clone, and the text set here
    // becomes its error message.
    if (std::chrono::steady_clock::now() > st->deadline) {
        git_error_set_str(GIT_ERROR_NET, "clone timed out");
        return -1;
    }
    return 0;
}

// The server sends progress text while it still counts and packs objects, before transfer_cb is
// called; checking here applies the deadline to that phase too.
int sideband_cb(const char*, int, void* payload) { return transfer_cb(nullptr, payload); }

}  // namespace

// libgit2 is set up by the first use, not here: services are made at start-up,
// which does not wait for it.
GitService::GitService(std::string github_host) : cli_(std::move(github_host)) {}

// Opens exactly this path: git_repository_open does not climb to parent folders, so a subfolder of
// a worktree is an error. The returned pointer owns the handle, and references or commits obtained
// from it must be released before it.
RepoPtr GitService::open(const fs::path& path) {
    ensure_libgit2();
    git_repository* repo = nullptr;
    check(git_repository_open(&repo, path.c_str()));
    return RepoPtr(repo);
}

// Repository queries

RefPtr GitService::find_branch(git_repository* repo, const std::string& name) {
    git_reference* ref = nullptr;
    // A local branch wins over a remote one of the same name. Remote branches are found by their
    // full short name, such as "origin/main".
    if (git_branch_lookup(&ref, repo, name.c_str(), GIT_BRANCH_LOCAL) == 0) return RefPtr(ref);
    if (git_branch_lookup(&ref, repo, name.c_str(), GIT_BRANCH_REMOTE) == 0) return RefPtr(ref);
    // The failed lookups leave a message in libgit2's per-thread error state; clearing it keeps it
    // from being reported for a later, unrelated failure.
    git_error_clear();
    throw GitServiceError::branch_not_found(name);
}

HeadInfo GitService::get_head_info(const fs::path& repo_path) const {
    auto repo = open(repo_path);
    git_reference* h = nullptr;
    // Fails for a repository without commits, where HEAD names a branch that does not exist yet.
    check(git_repository_head(&h, repo.get()));
    RefPtr head(h);
    HeadInfo info;
    info.branch = ref_shorthand(head.get());
    const git_oid* target = git_reference_target(head.get());
    if (!target) throw GitServiceError::invalid_repository("Repository HEAD has no target commit");
    info.oid = oid_hex(*target);
    return info;
}

std::string GitService::get_current_branch(const fs::path& repo_path) const {
    try {
        return get_head_info(repo_path).branch;
    } catch (const GitServiceError& e) {
        // A libgit2 error passes through with its own detail; the other kinds, such as a HEAD
        // without a target, are turned into one general Git error.
        if (e.kind() == GitServiceError::Kind::Git) throw;
        throw GitServiceError::git(Libgit2Error::make("Failed to get head info"));
    }
}

std::string GitService::get_branch_oid(const fs::path& repo_path, const std::string& branch) const {
    auto repo = open(repo_path);
    auto ref = find_branch(repo.get(), branch);
    // Peeling follows the reference to its commit, so a symbolic branch works here, unlike in
    // branch_ahead_behind.
    auto commit = peel_to_commit(ref.get());
    return oid_hex(*git_commit_id(commit.get()));
}

BranchType GitService::find_branch_type(const fs::path& repo_path, const std::string& branch) const {
    auto repo = open(repo_path);
    git_reference* ref = nullptr;
    // The lookup order matches find_branch, so a name that exists in both places is Local here as
    // well.
    if (git_branch_lookup(&ref, repo.get(), branch.c_str(), GIT_BRANCH_LOCAL) == 0) {
        git_reference_free(ref);
        return BranchType::Local;
    }
    if (git_branch_lookup(&ref, repo.get(), branch.c_str(), GIT_BRANCH_REMOTE) == 0) {
        git_reference_free(ref);
        return BranchType::Remote;
    }
    git_error_clear();
    throw GitServiceError::branch_not_found(branch);
}

std::vector<GitBranch> GitService::get_all_branches(const fs::path& repo_path) const {
    auto repo = open(repo_path);
    std::string current;
    // HEAD cannot be read in a repository without commits. The list is still made then, with an
    // empty `current` that matches no branch.
    try {
        current = get_current_branch(repo_path);
    } catch (const GitServiceError&) {
    }

    // A branch without a readable date, for instance one that is symbolic or does not point to a
    // commit, counts as committed now and so sorts among the newest.
    auto date_of = [&](git_reference* ref) {
        const git_oid* target = git_reference_target(ref);
        if (!target) return now_seconds();
        git_commit* c = nullptr;
        if (git_commit_lookup(&c, repo.get(), target) != 0) return now_seconds();
        CommitPtr commit(c);
        return commit_time(commit.get()).value_or(now_seconds());
    };

    std::vector<GitBranch> out;
    for (git_branch_t kind : {GIT_BRANCH_LOCAL, GIT_BRANCH_REMOTE}) {
        git_branch_iterator* it = nullptr;
        check(git_branch_iterator_new(&it, repo.get(), kind));
        BranchIterPtr iter(it);
        for (;;) {
            git_reference* r = nullptr;
            git_branch_t type;
            int rc = git_branch_next(&r, &type, iter.get());
            // GIT_ITEROVER is a negative code like the real errors, so it has to be tested before
            // check sees it.
            if (rc == GIT_ITEROVER) break;
            check(rc);
            RefPtr ref(r);
            const char* name = nullptr;
            check(git_branch_name(&name, ref.get()));
            // A name that is not valid UTF-8 is left out of the list and does not fail the whole
            // call.
            if (!utf8(name)) continue;
            std::string n = name;
            // "origin/HEAD" merely points at another remote branch. Its last five characters are
            // "/HEAD", so it is skipped; a remote branch "origin/ahead" stays.
            if (kind == GIT_BRANCH_REMOTE && n.size() >= 5 && n.compare(n.size() - 5, 5, "/HEAD") == 0) continue;
            GitBranch b;
            b.name = n;
            b.is_remote = kind == GIT_BRANCH_REMOTE;
            b.is_current = !b.is_remote && n == current;
            b.last_commit_date = date_of(ref.get());
            out.push_back(std::move(b));
        }
    }
    // The current branch comes first, then the newest commit. Being stable, the sort keeps local
    // branches before remote ones when the dates are equal, since they were collected in that
    // order.
    std::stable_sort(out.begin(), out.end(), [](const GitBranch& a, const GitBranch& b) {
        if (a.is_current != b.is_current) return a.is_current;
        return a.last_commit_date > b.last_commit_date;
    });
    return out;
}

CommitInfo GitService::get_commit_info(const fs::path& repo_path, const std::string& sha) const {
    auto repo = open(repo_path);
    auto oid = parse_oid(sha);
    if (!oid) throw GitServiceError::invalid_repository("Invalid commit SHA: " + sha);
    auto commit = lookup_commit(repo.get(), *oid);
    CommitInfo info;
    // Returns the text the caller gave, not a form rebuilt from the parsed id.
    info.sha = sha;
    info.subject = summary_of(commit.get());
    info.message = message_of(commit.get());
    info.author = author_of(commit.get());
    const git_signature* a = git_commit_author(commit.get());
    info.author_email = a && utf8(a->email) ? std::string(a->email) : std::string(kPlaceholderEmail);
    // Here the date is the commit time as plain Unix seconds in decimal, while get_branch_commits
    // gives a formatted UTC time; code that reads CommitInfo must know which method filled it.
    info.date = std::to_string(git_commit_time(commit.get()));
    return info;
}

std::string GitService::get_commit_subject(const fs::path& repo_path, const std::string& sha) const {
    auto repo = open(repo_path);
    auto oid = parse_oid(sha);
    if (!oid) throw GitServiceError::invalid_repository("Invalid commit SHA");
    auto commit = lookup_commit(repo.get(), *oid);
    return summary_of(commit.get());
}

std::string GitService::get_parent_commit_sha(const fs::path& repo_path, const std::string& sha) const {
    auto repo = open(repo_path);
    auto oid = parse_oid(sha);
    if (!oid) throw GitServiceError::invalid_repository("Invalid commit SHA: " + sha);
    auto commit = lookup_commit(repo.get(), *oid);
    // The first commit of a history has no parent; asking for its parent's id would give a null
    // pointer, so this is refused beforehand.
    if (git_commit_parentcount(commit.get()) == 0)
        throw GitServiceError::invalid_repository(
            fmt::format("Commit {} has no parent (possibly the initial commit)", sha));
    // Parent 0 of a merge commit is the tip of the branch that was merged into.
    return oid_hex(*git_commit_parent_id(commit.get(), 0));
}

// An ancestor is the merge base of itself and its descendant. In the history A, B, C the base of A
// and C is A, so A is an ancestor of C; asked the other way round the base is still A, not C, and
// the answer is false. A commit counts as its own ancestor.
bool GitService::is_commit_ancestor(const fs::path& repo_path, const std::string& ancestor,
                                    const std::string& descendant) const {
    auto repo = open(repo_path);
    auto a = parse_oid(ancestor);
    if (!a) throw GitServiceError::invalid_repository("Invalid commit SHA: " + ancestor);
    auto d = parse_oid(descendant);
    if (!d) throw GitServiceError::invalid_repository("Invalid commit SHA: " + descendant);
    try {
        auto base = merge_base(repo.get(), *a, *d);
        return base && git_oid_equal(&*base, &*a);
    } catch (const GitServiceError&) {
        // Malformed SHAs throw above, but a failed look-up of the base, as for a commit the
        // repository does not have, just means "no".
        return false;
    }
}

std::vector<CommitInfo> GitService::get_branch_commits(const fs::path& repo_path, const std::string& branch,
                                                       const std::string& base_branch,
                                                       const std::optional<std::string>& start,
                                                       std::size_t limit) const {
    auto repo = open(repo_path);
    git_oid start_oid;
    if (start) {
        auto oid = parse_oid(*start);
        if (!oid) throw GitServiceError::invalid_repository("Invalid commit SHA");
        start_oid = *oid;
    } else {
        auto ref = find_branch(repo.get(), branch);
        // The id is copied while the temporary commit still exists; keeping the pointer from
        // git_commit_id would leave it dangling after this statement.
        start_oid = *git_commit_id(peel_to_commit(ref.get()).get());
    }
    auto base_ref = find_branch(repo.get(), base_branch);
    git_oid hide = *git_commit_id(peel_to_commit(base_ref.get()).get());

    std::vector<CommitInfo> out;
    // The callback below checks the limit after adding a commit, so a limit of 0 would still yield
    // one. The test stands after the look-ups, so an unknown branch is an error even with limit 0.
    if (limit == 0) return out;
    walk_commits(repo.get(), start_oid, hide, [&](const git_oid& oid) {
        auto commit = lookup_commit(repo.get(), oid);
        CommitInfo info;
        info.sha = oid_hex(oid);
        info.subject = summary_of(commit.get());
        info.message = message_of(commit.get());
        info.author = author_of(commit.get());
        const git_signature* a = git_commit_author(commit.get());
        info.author_email = a && utf8(a->email) ? std::string(a->email) : std::string();
        auto t = commit_time(commit.get());
        // One commit with a time that cannot be represented fails the whole call, unlike
        // get_all_branches, which puts the present time in its place.
        if (!t) throw GitServiceError::invalid_repository("Invalid commit timestamp");
        info.date = format_utc(*t, "+00:00");
        out.push_back(std::move(info));
        // Answers whether to go on: with limit 2 the first commit gives 1 < 2, true, and the
        // second 2 < 2, false.
        return out.size() < limit;
    });
    return out;
}

std::pair<std::size_t, std::size_t> GitService::get_branch_status(const fs::path& repo_path,
                                                                  const std::string& branch,
                                                                  const std::string& base_branch) const {
    auto repo = open(repo_path);
    auto a = find_branch(repo.get(), branch);
    auto b = find_branch(repo.get(), base_branch);
    // Compares the references as they stand in the repository; nothing is fetched, so a remote
    // branch is as old as the last fetch.
    return branch_ahead_behind(repo.get(), a.get(), b.get());
}

std::pair<std::size_t, std::size_t> GitService::ahead_behind_commits_by_oid(const fs::path& repo_path,
                                                                            const std::string& from,
                                                                            const std::string& to) const {
    auto repo = open(repo_path);
    auto f = parse_oid(from);
    if (!f) throw GitServiceError::invalid_repository("Invalid from OID");
    auto t = parse_oid(to);
    if (!t) throw GitServiceError::invalid_repository("Invalid to OID");
    return git::ahead_behind(repo.get(), *f, *t);
}

// Repository set-up

RepoPtr GitService::clone_repository(const std::string& url, const fs::path& target,
                                     const std::optional<std::string>& token) const {
    ensure_libgit2();
    if (target.has_parent_path()) {
        std::error_code ec;
        // Just the parents are made here; git_clone creates the target folder itself.
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw GitServiceError::io(ec, ec.message());
    }
    CredentialState state;
    state.token = token;
    // The token is offered only if the command-line helper accepts this URL for it. Otherwise the
    // clone still runs, and credentials_cb turns to the SSH branches.
    state.token_allowed = token && cli_.may_send_token(url);
    if (token && !state.token_allowed)
        git_log()->debug("Cloning without the GitHub token: {} is not an https URL of {}", url, cli_.github_host());
    // One deadline for the entire clone, not renewed by progress; it is set last so that preparing
    // the folders does not use it up.
    state.deadline = std::chrono::steady_clock::now() + kCloneTimeout;

    git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
    opts.fetch_opts.callbacks.credentials = credentials_cb;
    opts.fetch_opts.callbacks.transfer_progress = transfer_cb;
    opts.fetch_opts.callbacks.sideband_progress = sideband_cb;
    // The callbacks get the address of the local state, which stays valid because git_clone
    // returns before this function does.
    opts.fetch_opts.callbacks.payload = &state;
    git_repository* repo = nullptr;
    check(git_clone(&repo, url.c_str(), target.c_str(), &opts));
    git_log()->info("Successfully cloned repository from {} to {}", url, path_text(target));
    return RepoPtr(repo);
}

void GitService::initialize_repo_with_main_branch(const fs::path& repo_path) const {
    ensure_libgit2();
    std::error_code ec;
    if (!fs::exists(repo_path, ec)) {
        fs::create_directories(repo_path, ec);
        if (ec) throw GitServiceError::io(ec, ec.message());
    }
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_MKPATH;
    // Set explicitly so that the user's init.defaultBranch setting does not decide the name;
    // create_initial_commit writes to the same branch.
    opts.initial_head = "main";
    git_repository* r = nullptr;
    check(git_repository_init_ext(&r, repo_path.c_str(), &opts));
    RepoPtr repo(r);
    create_initial_commit(repo.get());
}

void GitService::ensure_main_branch_exists(const fs::path& repo_path) const {
    auto repo = open(repo_path);
    git_branch_iterator* it = nullptr;
    // Looks at local and remote branches alike, so a repository that has just remote ones gets no
    // initial commit.
    int rc = git_branch_iterator_new(&it, repo.get(), GIT_BRANCH_ALL);
    if (rc < 0)
        throw GitServiceError::invalid_repository("Failed to list branches: " + Libgit2Error::last(rc).message);
    BranchIterPtr iter(it);
    std::size_t count = 0;
    for (;;) {
        git_reference* r = nullptr;
        git_branch_t type;
        rc = git_branch_next(&r, &type, iter.get());
        if (rc == GIT_ITEROVER) break;
        // Counted before the error test: a branch that cannot be read still shows that the
        // repository is not empty, and no initial commit must be added to it. The end marker is
        // tested earlier because it is negative as well.
        ++count;
        if (rc < 0) break;
        git_reference_free(r);
    }
    git_error_clear();
    if (count == 0) create_initial_commit(repo.get());
}

void GitService::create_initial_commit(git_repository* repo) {
    auto sig = commit_signature(repo);
    git_treebuilder* tb = nullptr;
    // A tree builder without a source tree starts empty, so writing it at once stores the empty
    // tree, which the commit then uses.
    check(git_treebuilder_new(&tb, repo, nullptr));
    std::unique_ptr<git_treebuilder, void (*)(git_treebuilder*)> builder(tb, git_treebuilder_free);
    git_oid tree_id;
    check(git_treebuilder_write(&tree_id, builder.get()));
    git_tree* t = nullptr;
    check(git_tree_lookup(&t, repo, &tree_id));
    TreePtr tree(t);
    git_oid commit_id;
    // With no parents, libgit2 creates refs/heads/main along with the commit; if that branch
    // already had a commit, the call would fail and not overwrite it.
    check(git_commit_create(&commit_id, repo, "refs/heads/main", sig.get(), sig.get(), nullptr, "Initial commit",
                            tree.get(), 0, nullptr));
    // After the commit, so that HEAD points to a branch that exists.
    check(git_repository_set_head(repo, "refs/heads/main"));
}

SigPtr GitService::commit_signature(git_repository* repo) {
    git_signature* s = nullptr;
    // Fails if user.name or user.email is not configured; the service's own identity then signs,
    // with the present time.
    if (git_signature_default(&s, repo) == 0) return SigPtr(s);
    git_error_clear();
    std::string name(kCommitterName), email(kCommitterEmail);
    check(git_signature_now(&s, name.c_str(), email.c_str()));
    return SigPtr(s);
}

void GitService::ensure_cli_commit_identity(const fs::path& repo_path) const {
    // Worktrees of one repository share its config file: commits finishing at the
    // same moment would race for its lock, and all but one would fail. One writer
    // at a time, and each looks again once it holds the turn.
    static auto& identity_writers = *new std::mutex;  // never destroyed: pool threads outlive statics
    std::lock_guard turn(identity_writers);
    auto repo = open(repo_path);
    git_config* c = nullptr;
    check(git_repository_config(&c, repo.get()));
    ConfigPtr cfg(c);
    Buf name, email;
    // Read through the merged configuration, so an identity from the user's global file is enough
    // and nothing is written.
    bool has_name = git_config_get_string_buf(&name.value, cfg.get(), "user.name") == 0;
    bool has_email = git_config_get_string_buf(&email.value, cfg.get(), "user.email") == 0;
    git_error_clear();
    if (has_name && has_email) return;
    git_config* l = nullptr;
    // Opens the repository's own level for writing; the user's global file is not touched. If one
    // of the two values is missing both are written, so name and address stay a matching pair.
    check(git_config_open_level(&l, cfg.get(), GIT_CONFIG_LEVEL_LOCAL));
    ConfigPtr local(l);
    std::string n(kCommitterName), e(kCommitterEmail);
    check(git_config_set_string(local.get(), "user.name", n.c_str()));
    check(git_config_set_string(local.get(), "user.email", e.c_str()));
}

// Remotes

std::string GitService::default_remote_name(git_repository* repo) {
    StrArray names;
    if (git_remote_list(&names.value, repo) == 0) {
        for (size_t i = 0; i < names.value.count; ++i) {
            // Takes the first listed remote whose name is valid UTF-8, whatever it is called.
            // "origin" is only the answer when there is none, so the result need not exist.
            if (utf8(names.value.strings[i])) return names.value.strings[i];
        }
    }
    git_error_clear();
    return "origin";
}

bool GitService::has_origin_repo(const fs::path& repo_path) const {
    auto repo = open(repo_path);
    git_remote* r = nullptr;
    // Despite the method's name, a repository whose sole remote is called "upstream" gives true,
    // because default_remote_name supplies the name.
    bool found = git_remote_lookup(&r, repo.get(), default_remote_name(repo.get()).c_str()) == 0;
    // r is still null if the look-up failed; git_remote_free accepts that.
    git_remote_free(r);
    git_error_clear();
    return found;
}

// Expects a remote-tracking reference such as refs/remotes/origin/main, from which libgit2 finds
// the remote by its fetch rules. For a local branch git_branch_remote_name fails and check throws.
RemotePtr GitService::get_remote_from_branch_ref(git_repository* repo, git_reference* ref) {
    const char* full = git_reference_name(ref);
    if (!utf8(full)) throw GitServiceError::invalid_repository("Invalid branch ref");
    // libgit2 allocates the text in the buffer; the name is copied into a string below for the
    // look-up and the error text.
    Buf buf;
    check(git_branch_remote_name(&buf.value, repo, full));
    std::string_view raw(buf.value.ptr, buf.value.size);
    if (!is_valid_utf8(raw))
        throw GitServiceError::invalid_repository(
            fmt::format("Invalid remote name for branch {}: {}", full, "invalid utf-8 sequence"));
    std::string remote_name(raw);
    git_remote* r = nullptr;
    if (git_remote_lookup(&r, repo, remote_name.c_str()) != 0) {
        git_error_clear();
        throw GitServiceError::invalid_repository(
            fmt::format("Remote '{}' for branch '{}' not found", remote_name, full));
    }
    return RemotePtr(r);
}

std::string GitService::get_remote_name_from_branch_name(const fs::path& repo_path, const std::string& branch) const {
    auto repo = open(repo_path);
    auto ref = find_branch(repo.get(), branch);
    auto remote = get_remote_from_branch_ref(repo.get(), ref.get());
    const char* name = git_remote_name(remote.get());
    return utf8(name) ? std::string(name) : default_remote_name(repo.get());
}

std::string GitService::convert_to_https_url(const std::string& url) const {
    const std::string& host = cli_.github_host();
    const std::string scp = "git@" + host + ":";
    const std::string ssh = "ssh://git@" + host + "/";
    const std::string https = "https://" + host + "/";
    std::string out = url;
    if (out.rfind(scp, 0) == 0) {
        out = utils::text::replace_all(out, scp, https);
    } else if (out.rfind(ssh, 0) == 0) {
        out = utils::text::replace_all(out, ssh, https);
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    // Works on the result without trailing slashes, so "app.git/" ends as "app.git" and does not
    // get the suffix twice. The size test keeps the subtraction from wrapping round on short
    // input.
    if (out.size() < 4 || out.compare(out.size() - 4, 4, ".git") != 0) out += ".git";
    return out;
}

std::optional<GitHubRepoInfo> GitService::parse_github_remote_url(const std::string& url) const {
    // The remote is whatever the repository's configuration says, which an agent in the
    // worktree can set: matched without backtracking.
    RE2::Options bytes;
    // Latin-1 makes RE2 treat each byte as a character, so a URL that is not valid UTF-8 can still
    // be matched.
    bytes.set_encoding(RE2::Options::EncodingLatin1);
    // QuoteMeta makes the dots in the host literal. The repository part is matched as short as
    // possible so that the optional ".git" stays out of it: "HOST:owner/app.git" gives "owner" and
    // "app". The name must end at a slash or at the end of the text.
    const RE2 pattern(RE2::QuoteMeta(cli_.github_host()) + "[:/]([^/]+)/([^/]+?)(?:\\.git)?(?:/|$)", bytes);
    GitHubRepoInfo info;
    if (!RE2::PartialMatch(url, pattern, &info.owner, &info.repo_name)) return std::nullopt;
    return info;
}

GitHubRepoInfo GitService::get_github_repo_info(const fs::path& repo_path) const {
    auto repo = open(repo_path);
    std::string name = default_remote_name(repo.get());
    git_remote* r = nullptr;
    if (git_remote_lookup(&r, repo.get(), name.c_str()) != 0) {
        git_error_clear();
        throw GitServiceError::invalid_repository(fmt::format("No '{}' remote found", name));
    }
    RemotePtr remote(r);
    const char* url = git_remote_url(remote.get());
    // A remote may be configured without a URL, in which case libgit2 returns null.
    if (!url) throw GitServiceError::invalid_repository("Remote has no URL");
    auto info = parse_github_remote_url(url);
    if (!info)
        throw GitServiceError::invalid_repository(
            fmt::format("Failed to parse remote URL: Repository error: Invalid GitHub URL format: {}", url));
    return *info;
}

void GitService::fetch_from_remote(git_repository* repo, const std::string& token, git_remote* remote,
                                   const std::string& refspec) const {
    const char* url = git_remote_url(remote);
    if (!url) throw GitServiceError::invalid_repository("Remote has no URL");
    // The remote's configured URL stays unchanged; the https form goes straight to the command, so
    // remotes set up for SSH can be fetched with a token too.
    std::string https = convert_to_https_url(url);
    try {
        cli_.fetch_with_token_and_refspec(git_repository_path(repo), https, refspec, token);
    } catch (const GitCliError& e) {
        git_log()->error("Fetch from GitHub failed: {}", e.what());
        // Rethrown as the service's own error so that callers need not handle GitCliError as well.
        throw GitServiceError::git_cli(e);
    }
}

void GitService::fetch_branch_from_remote(git_repository* repo, const std::string& token, git_remote* remote,
                                          const std::string& branch) const {
    const char* n = git_remote_name(remote);
    std::string name = utf8(n) ? std::string(n) : default_remote_name(repo);
    // For branch "main" and remote "origin" this is "+refs/heads/main:refs/remotes/origin/main".
    // The plus lets the tracking reference move even if the remote branch was rewritten.
    fetch_from_remote(repo, token, remote, fmt::format("+refs/heads/{0}:refs/remotes/{1}/{0}", branch, name));
}

// Fetches first, then compares, so the counts reflect the remote at the time of the call. The
// other side is the given remote branch or, without one, the upstream configured for the local
// branch.
std::pair<std::size_t, std::size_t> GitService::get_remote_branch_status(
    const fs::path& repo_path, const std::string& branch, const std::optional<std::string>& remote_branch,
    const std::string& token) const {
    auto repo = open(repo_path);
    auto local = find_branch(repo.get(), branch);
    RefPtr tracking;
    if (remote_branch) {
        tracking = find_branch(repo.get(), *remote_branch);
    } else {
        git_reference* l = nullptr;
        // An upstream is configured for local branches only, and find_branch above may have
        // returned a remote one, so the local branch is looked up strictly here.
        check(git_branch_lookup(&l, repo.get(), branch.c_str(), GIT_BRANCH_LOCAL));
        RefPtr local_only(l);
        git_reference* u = nullptr;
        check(git_branch_upstream(&u, local_only.get()));
        tracking.reset(u);
    }
    auto remote = get_remote_from_branch_ref(repo.get(), tracking.get());
    const char* n = git_remote_name(remote.get());
    std::string remote_name = utf8(n) ? std::string(n) : default_remote_name(repo.get());
    // Fetches the remote's branches all at once, not just the one compared, so its other tracking
    // references are brought up to date too.
    fetch_from_remote(repo.get(), token, remote.get(), fmt::format("+refs/heads/*:refs/remotes/{}/*", remote_name));

    // The fetch moved the remote-tracking reference; read both tips again.
    std::string local_name = git_reference_name(local.get());
    // The handles read before the fetch keep their old targets, so only the names are carried over
    // for a new look-up.
    std::string tracking_name = git_reference_name(tracking.get());
    git_reference* a = nullptr;
    git_reference* b = nullptr;
    check(git_reference_lookup(&a, repo.get(), local_name.c_str()));
    RefPtr ra(a);
    check(git_reference_lookup(&b, repo.get(), tracking_name.c_str()));
    RefPtr rb(b);
    return branch_ahead_behind(repo.get(), ra.get(), rb.get());
}

// History edits

std::string GitService::delete_file_and_commit(const fs::path& worktree, const std::string& file_path) const {
    std::string index_path;
    try {
        // Through a link to a folder inside, the entry that goes is the one git tracks
        // at the link's target.
        auto parts = ConfinedDir::components(file_path);
        const ConfinedDir root(worktree);
        // If the folder or the path cannot be resolved, the components as given are used; the file
        // may simply be gone already.
        if (const auto real = root.resolve(parts, false); !root.error() && !real.error) parts = real.parts;
        // Index paths use "/" and have no leading one: "src" and "a.txt" give "src/a.txt".
        for (const auto& part : parts) index_path += (index_path.empty() ? "" : "/") + part;
    } catch (const InvalidPathComponent& e) {
        throw WorktreePathRefused(e.what());
    }
    // Nothing left after splitting means no file was named, and git must not be given an empty
    // path.
    if (index_path.empty()) throw WorktreePathRefused("Invalid path component: " + file_path);

    auto repo = open(worktree);
    // Removed from the folder opened beneath the worktree, never through a link; a
    // file already gone only leaves the index. A path refused for where it leads
    // (also one a link swapped in meanwhile refuses) stays a refusal.
    try {
        WorktreeFileManager::delete_file_blocking(worktree, file_path, false);
    } catch (const WorktreePathRefused&) {
        throw;
    } catch (const WorktreeGitDirRefused&) {
        throw;
    } catch (const WorktreeFileError& e) {
        if (!e.is_io()) throw GitServiceError::invalid_repository(e.what());
        // "Not a directory" also means the file is gone, since a folder on its path has been
        // replaced by something else. Both cases go on to the index step.
        if (e.io_code() != std::errc::no_such_file_or_directory && e.io_code() != std::errc::not_a_directory)
            throw GitServiceError::io(e.io_code(),
                                      fmt::format("Failed to delete file {}: {}", file_path, e.io_code().message()));
    }

    // Staged and committed by git, as every other commit: the repository's hooks,
    // signing and index format apply, and a refusal of theirs stops it. The
    // removal is forced: the file is gone by the request, whatever its index entry
    // held. A path git never tracked still makes its commit, an empty one.
    try {
        // --literal-pathspecs keeps characters such as "*" or "[" in a file name from matching
        // other files, and --cached limits the removal to the index.
        cli_.git(worktree, {"--literal-pathspecs", "rm", "--cached", "-f", "-q", "--ignore-unmatch", "--", index_path});
    } catch (const GitCliError& e) {
        throw GitServiceError::step_failed("git rm failed: ", e);
    }
    // Must come before the commit, which git refuses if no name and address are configured.
    ensure_cli_commit_identity(worktree);
    try {
        cli_.commit(worktree, "Delete file: " + file_path, {}, true);
    } catch (const GitCliError& e) {
        throw GitServiceError::step_failed("git commit failed: ", e);
    }
    // The command-line git made the commit, so its id is read back from HEAD.
    return get_head_info(worktree).oid;
}

void GitService::reset_to_commit(const fs::path& worktree, const std::string& sha) const {
    if (!GitCli::is_safe_revision(sha)) throw GitServiceError::invalid_repository("Invalid commit SHA: " + sha);
    try {
        // The closing "--" makes git read sha as a revision and not as a path. A hard reset
        // overwrites changes to tracked files, so a caller that wants to keep them must check
        // first, as rollback_commit does.
        cli_.git(worktree, {"reset", "--hard", sha, "--"});
    } catch (const GitCliError& e) {
        throw GitServiceError::invalid_repository(std::string("git reset failed: ") + e.what());
    }
}

// Removes the given commit and those after it from the branch and returns the new tip. In the
// history A, B, C with HEAD at C, rolling back B leaves HEAD at A.
std::string GitService::rollback_commit(const fs::path& worktree, const std::string& sha) const {
    auto head = get_head_info(worktree);
    // Without this test a commit from another branch would move the current one onto foreign
    // history.
    if (!is_commit_ancestor(worktree, sha, head.oid))
        throw GitServiceError::invalid_repository(
            "Cannot rollback to a commit that is not in the current branch history");
    // A hard reset would throw away uncommitted work; refuse as the discard does.
    check_worktree_clean(worktree);
    // Found before the reset, so rolling back the first commit, which has no parent, fails with
    // the worktree untouched.
    auto parent = get_parent_commit_sha(worktree, sha);
    reset_to_commit(worktree, parent);
    return parent;
}

// Merges the two commits in memory and puts the result on the base branch as a single commit. No
// worktree takes part, so files checked out from the base branch are not updated here.
std::string GitService::squash_merge_commit(git_repository* repo, git_commit* base_commit, git_commit* task_commit,
                                            const git_signature* signature, const std::string& message,
                                            const std::string& base_branch) {
    git_merge_options opts = GIT_MERGE_OPTIONS_INIT;
    // Rename detection lets a change on one side follow a file the other side renamed.
    // FAIL_ON_CONFLICT ends the merge at the first conflict instead of building an index with
    // conflict entries.
    opts.flags = static_cast<git_merge_flag_t>(GIT_MERGE_FIND_RENAMES | GIT_MERGE_FAIL_ON_CONFLICT);
    git_index* i = nullptr;
    check(git_merge_commits(&i, repo, base_commit, task_commit, &opts));
    IndexPtr index(i);
    if (git_index_has_conflicts(index.get()))
        throw GitServiceError::merge_conflicts("Merge failed due to conflicts. Please resolve conflicts manually.");
    git_oid tree_id;
    // The merged index belongs to no repository, so the one that is to store the tree must be
    // passed explicitly.
    check(git_index_write_tree_to(&tree_id, index.get(), repo));
    git_tree* t = nullptr;
    check(git_tree_lookup(&t, repo, &tree_id));
    TreePtr tree(t);
    // The base commit is the only parent, which makes this a squash: the task's own commits do not
    // become part of the base branch's history.
    const git_commit* parents[] = {base_commit};
    git_oid commit_id;
    // A null reference name stores the commit without moving a branch; the base branch changes
    // only in the step below, once the commit exists.
    check(git_commit_create(&commit_id, repo, nullptr, signature, signature, nullptr, message.c_str(), tree.get(), 1,
                            parents));
    git_reference* r = nullptr;
    std::string ref_name = "refs/heads/" + base_branch;
    // The 1 allows the existing branch to be replaced; without it the call would fail because the
    // name is taken. The text goes into the branch's reflog.
    check(git_reference_create(&r, repo, ref_name.c_str(), &commit_id, 1, "Squash merge"));
    git_reference_free(r);
    return oid_hex(commit_id);
}

}  // namespace orvanta::services
