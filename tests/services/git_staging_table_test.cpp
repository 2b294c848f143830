// The change listing, the commit after a run and the commit of selected files,
// each case run against git itself on the same worktree: git's "add -A" on a copy
// of the worktree's index (write-tree, "diff --cached") for the listing and the
// tree, and "git add" + "git commit" in a copy of the repository for what a commit
// does with the repository's hooks and signing.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "services/git.hpp"
#include "services/git/cli.hpp"
#include "support/git_fixture.hpp"

namespace orvanta::services {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// Both sides of a comparison go through this text, so entry order counts as well as content. The
// change kind is printed as its enum number, and a rename puts both names on one line, such as
// "move-me.txt -> moved.txt" after the number.
std::string listed(const std::vector<DiffStatusEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += std::to_string(static_cast<int>(e.change)) + " ";
        out += e.old_path ? *e.old_path + " -> " + e.path : e.path;
        out += "\n";
    }
    return out;
}

/// What git itself makes of a commit: its tree, its message and whether it is signed.
struct Outcome {
    // When the commit is refused the other fields keep these defaults, so two refusals compare
    // equal whatever git or the service said. The wording of a refusal has to be checked apart
    // from the Outcome.
    bool committed = false;
    std::string tree;
    std::string message;
    bool is_signed = false;

    // The commit id is no field here: the two commits are made one after the other, so their
    // timestamps, and with them their ids, may differ while tree, message and signing agree.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this operator to print both sides of a failed comparison. PrintToString escapes
// the line breaks of the message, so a trailer or a missing final newline shows up on one line.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.committed ? "committed " : "refused ") << o.tree << " signed=" << o.is_signed << " message="
               << ::testing::PrintToString(o.message);
}

// The git_* helpers work on a copy of the index or of the repository, while our_commit changes the
// repository itself. A test therefore has to ask git first and call the service second, or git
// would start from a worktree whose changes are already committed.
class GitStagingTableTest : public test::GitFixture {
public:
    // The setup lambdas in the case tables receive the fixture as an argument and use this to
    // place things beside the repositories rather than in them, where "add -A" would pick them up.
    const fs::path& root() const { return root_; }

    // Git's listing and tree for the worktree as it stands: "add -A" (repositories
    // of their own left out) into a copy of the worktree's index.
    std::pair<std::string, std::string> git_listing_and_tree(const fs::path& repo, const std::string& base,
                                                             int add_exit = 0) {
        const fs::path index = root_ / ("oracle-index-" + std::to_string(++copies_));
        // Staging into a copy leaves the repository's own index as the case made it, so the
        // service later meets the same state git saw. The blobs that "add" writes still go to the
        // repository's object store; just the index is redirected.
        fs::copy_file(repo / ".git" / "index", index);
        const Env env = {{"GIT_INDEX_FILE", index.string()}};
        std::vector<std::string> add = {"add", "-A", "--", "."};
        // Adding a repository inside the worktree would record it as a gitlink, or fail if it has
        // no commit yet. The word "literal" keeps characters such as * or [ in a folder name from
        // acting as a pattern; "nested" becomes ":(exclude,literal)nested".
        for (const auto& n : GitCli().nested_repositories(repo)) add.push_back(":(exclude,literal)" + n);
        EXPECT_EQ(run(repo, add, env).exit_code, add_exit);
        const auto tree = trimmed(run(repo, {"write-tree"}, env).out);
        // With -z git separates the fields by NUL and leaves names unquoted, and -M pairs a
        // deletion with an addition as a rename. The output goes through the program's own parser,
        // so the comparison is between parsed entries, not raw text.
        const auto out = run(repo, {"diff", "--cached", "-M", "--name-status", "-z", base}, env).out;
        return {listed(GitCli::parse_diff_status(out)), tree};
    }

    // What "git add" and "git commit" make of the worktree, in a copy of the repository.
    Outcome git_commit(const fs::path& repo, const std::string& message, const std::vector<std::string>& paths,
                       int add_exit = 0) {
        const fs::path copy = copy_of(repo);
        // An empty path list stands for the commit of everything, the same convention our_commit
        // follows, so one list can be handed to both.
        if (paths.empty()) {
            std::vector<std::string> add = {"add", "-A", "--", "."};
            for (const auto& n : GitCli().nested_repositories(copy)) add.push_back(":(exclude,literal)" + n);
            EXPECT_EQ(run(copy, add).exit_code, add_exit);
        } else {
            // Some cases have staged changes before this point, for instance "git mv" in the moved
            // submodule. Resetting the index to HEAD leaves the worktree alone and makes the
            // commit hold just the paths added next.
            EXPECT_EQ(run(copy, {"reset", "-q", "HEAD", "--"}).exit_code, 0);
            // A path that no longer exists in the worktree is valid here as long as the index
            // knows it: "git add" then stages its removal. That is how "move-me.txt" can be among
            // the selected paths after it was renamed to "moved.txt".
            for (const auto& p : paths) EXPECT_EQ(run(copy, {"add", "--", p}).exit_code, 0) << p;
        }
        write(root_ / "oracle-message", message);
        const auto before = head(copy);
        // The exit code is deliberately not checked, since a hook or a failed signature may refuse
        // the commit. Whether it went through is read from HEAD by outcome_of. The message file
        // lies outside the copy, so it can't end up in the tree.
        run(copy, {"commit", "-q", "-F", (root_ / "oracle-message").string()});
        return outcome_of(copy, before);
    }

    fs::path copy_of(const fs::path& repo) {
        const fs::path copy = root_ / ("oracle-repo-" + std::to_string(++copies_));
        // The -a option keeps modes and times, so hooks remain executable, and the repository's
        // config comes along with .git. Settings that hold absolute paths, such as gpg.program or
        // core.hooksPath, still point at the same files for the copy and the original.
        EXPECT_EQ(std::system(("cp -a '" + repo.string() + "' '" + copy.string() + "'").c_str()), 0);
        return copy;
    }

    // What "git commit -F message -- <paths>" makes of the worktree, in a copy.
    Outcome git_commit_only(const fs::path& repo, const std::string& message, const std::vector<std::string>& paths) {
        const fs::path copy = copy_of(repo);
        write(root_ / "oracle-message", message);
        // Paths after "--" make git commit the worktree content of those files on top of HEAD,
        // without a separate "add" and without taking in what else is staged. git_commit differs:
        // it resets the index first, which would wipe out other unmerged entries.
        std::vector<std::string> args = {"commit", "-q", "-F", (root_ / "oracle-message").string(), "--"};
        args.insert(args.end(), paths.begin(), paths.end());
        const auto before = head(copy);
        run(copy, args);
        // The copy is kept for the caller, which can compare its status with the repository's
        // after the commit and carry on in it, for example with "rebase --abort".
        last_copy_ = copy;
        return outcome_of(copy, before);
    }

    // What "git rm" of the file and "git commit" make of a deletion, in a copy.
    Outcome git_delete(const fs::path& repo, const std::string& path) {
        const fs::path copy = copy_of(repo);
        fs::remove(copy / path);
        // The file is already gone from disk, so --cached limits this to the index entry. The
        // message written next must match the one the service composes by itself, because Outcome
        // compares messages in full.
        EXPECT_EQ(run(copy, {"rm", "--cached", "-f", "-q", "--", path}).exit_code, 0);
        write(root_ / "oracle-message", "Delete file: " + path);
        const auto before = head(copy);
        // A hook's or signer's complaint arrives on stderr. It is kept so that the test can show
        // that git gives the expected words too, not just the service.
        last_git_words_ = run(copy, {"commit", "-q", "-F", (root_ / "oracle-message").string()}).err;
        return outcome_of(copy, before);
    }

    static Outcome outcome_of(const fs::path& repo, const std::string& before) {
        Outcome o;
        // A commit counts as made when HEAD has moved away from the id taken beforehand. The
        // caller must therefore read the id before committing; without a move the function returns
        // at once, so the older commit's tree and message aren't mistaken for a result.
        o.committed = head(repo) != before;
        if (!o.committed) return o;
        o.tree = trimmed(git(repo, {"rev-parse", "HEAD^{tree}"}));
        o.message = git(repo, {"log", "-1", "--format=%B"});
        // In a raw commit object the signature is a header line of its own after the tree line,
        // hence the leading newline in the search. Git uses the same header name for OpenPGP and
        // ssh signatures, so one test serves both.
        o.is_signed = git(repo, {"cat-file", "commit", "HEAD"}).find("\ngpgsig ") != std::string::npos;
        return o;
    }

    // Runs the service on the repository itself and turns its exception into a checked result. A
    // refusal must be a GitServiceError that reports refused() and carries the fixed prefix; an
    // exception of another type leaves the function and fails the test.
    Outcome our_commit(const fs::path& repo, const std::string& message, const std::vector<std::string>& paths,
                       bool expect_refusal) {
        const auto before = head(repo);
        try {
            if (paths.empty()) {
                service_.commit(repo, message);
            } else {
                service_.commit_with_files(repo, message, paths);
            }
            EXPECT_FALSE(expect_refusal) << "committed";
        } catch (const GitServiceError& e) {
            EXPECT_TRUE(expect_refusal) << e.what();
            EXPECT_TRUE(e.refused()) << e.what();
            // Searching backwards from position 0 can match just at the start, so this is a
            // "starts with" check. The words of git or of the hook follow the prefix and are left
            // to the caller through last_refusal_.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid repository: git commit failed: git command failed: ", 0), 0u)
                << e.what();
            last_refusal_ = e.what();
        }
        // The outcome is read after a refusal as well. If the service threw but had moved HEAD all
        // the same, committed would be true here and the comparison with git's refusal would fail.
        return outcome_of(repo, before);
    }

    void hook(const fs::path& repo, const std::string& name, const std::string& body) {
        const fs::path path = repo / ".git" / "hooks" / name;
        write(path, "#!/bin/sh\n" + body);
        // Git skips a hook file that isn't executable, so without this the hook would have no
        // effect and a refusal case would commit. The path also needs .git to be a directory,
        // which it isn't in a linked worktree.
        fs::permissions(path, fs::perms::owner_all);
    }

    // A stand-in for gpg that signs anything, or refuses.
    fs::path fake_gpg(bool signs) {
        const fs::path path = root_ / (signs ? "gpg-signs" : "gpg-refuses");
        // Git feeds the commit to the program on stdin and reads its status lines from stderr; it
        // accepts the signature when the program exits with 0 and a SIG_CREATED status line was
        // seen. Draining stdin with cat lets git finish writing before the script answers.
        write(path, signs ? "#!/bin/sh\ncat >/dev/null\necho >&2\necho '[GNUPG:] SIG_CREATED D 1 8 00 0 FAKE' >&2\n"
                            "printf '%s\\n' '-----BEGIN PGP SIGNATURE-----' 'ZmFrZQ==' '-----END PGP SIGNATURE-----'\n"
                          : "#!/bin/sh\ncat >/dev/null\necho 'gpg: signing failed: No secret key' >&2\nexit 2\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // A key of its own for ssh signing, made once per test.
    fs::path ssh_key() {
        const fs::path key = root_ / "signing-key";
        // A second call in the same test reuses the key. Running ssh-keygen on an existing file
        // would make it ask whether to overwrite, and the test would hang or fail on the question.
        if (!fs::exists(key)) {
            const std::string line = "ssh-keygen -q -t ed25519 -N '' -C test -f '" + key.string() + "'";
            EXPECT_EQ(std::system(line.c_str()), 0);
        }
        return key;
    }

    // The settings go into the repository's own config, so copies made afterwards sign in the same
    // way. The key isn't checked here: given a path that doesn't exist, the failure comes later,
    // when git tries to sign the commit.
    void ssh_signing(const fs::path& repo, const fs::path& key) {
        git(repo, {"config", "commit.gpgSign", "true"});
        git(repo, {"config", "gpg.format", "ssh"});
        git(repo, {"config", "user.signingKey", key.string()});
    }

    GitService service_;
    // One counter numbers the index copies, the repository copies and the repositories of the case
    // loops. Since it only grows within a test, a loop can make many of them under the same root
    // without a name being used twice.
    int copies_ = 0;
    // Written when the service refuses and left alone when it commits, so a loop over several
    // cases has to clear it first or it may read the words of an earlier case.
    std::string last_refusal_;
    std::string last_git_words_;
    fs::path last_copy_;
};

// The loop runs base, commits everything, then runs change. A row must name at least one selected
// path, because an empty list means the commit of everything. The defaults let a row end after its
// selected paths.
struct Case {
    const char* name;
    /// Makes the repository's settings and its base commit's content (after README.md).
    std::function<void(GitStagingTableTest&, const fs::path&)> base;
    /// What changes in the worktree after the base commit.
    std::function<void(GitStagingTableTest&, const fs::path&)> change;
    /// The paths of the commit of selected files.
    std::vector<std::string> selected;
    /// Names the listing must hold, and content its diffs must show for them.
    std::vector<std::pair<std::string, std::string>> shown = {};
    /// The exit of git's own "add -A" (1 where a sparse checkout leaves paths out).
    int add_all_exit = 0;
};

// Writes a little-endian byte order mark and then two bytes per character, which is right for
// ASCII input only. "old\n" gives 2 + 4 * 2 = 10 bytes.
void write_utf16(const fs::path& p, const std::string& ascii) {
    std::string bytes = "\xFF\xFE"s;
    for (char c : ascii) bytes += std::string{c, '\0'};
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(GitStagingTableTest, ListingAndCommitsEqualGits) {
    // Three kinds of change at once: an edited file, an untracked file in a new folder, and a
    // rename git was not told about. It needs move-me.txt from the base step, as fs::rename throws
    // when the source is missing.
    auto plain_changes = [](GitStagingTableTest& t, const fs::path& repo) {
        t.write(repo / "README.md", "# changed\n");
        t.write(repo / "new" / "deep.txt", "deep\n");
        fs::rename(repo / "move-me.txt", repo / "moved.txt");
    };
    auto movable = [](GitStagingTableTest& t, const fs::path& repo) {
        t.write(repo / "move-me.txt", "one\ntwo\nthree\nfour\nfive\n");
    };
    // The cases share one root, so the source repository is made by the first case that needs it
    // and reused by the next. It needs a commit before it can be added as a submodule.
    auto submodule_source = [](GitStagingTableTest& t) {
        const fs::path source = t.root() / "sub-source";
        if (!fs::exists(source)) {
            fs::create_directories(source);
            t.git(source, {"init", "-q", "-b", "main"});
            t.commit_file(source, "s.txt", "sub\n", "sub");
        }
        return source;
    };
    const Case cases[] = {
        {"plain", movable, plain_changes, {"README.md", "new", "move-me.txt", "moved.txt"}},
        {"names git quotes",
         [](GitStagingTableTest&, const fs::path&) {},
         [](GitStagingTableTest& t, const fs::path& repo) {
             // Without -z git would print each of these names quoted and escaped, the last one
             // because of its non-ASCII bytes. The expected contents below repeat the real names,
             // so a name left in its quoted form would not be found.
             for (const char* name : {"q\"uote.txt", "back\\slash.txt", "tab\there.txt", "new\nline.txt", "\xC3\xA4.txt"})
                 t.write(repo / name, std::string("content of ") + name + "\n");
         },
         {"q\"uote.txt", "tab\there.txt"},
         {{"q\"uote.txt", "content of q\"uote.txt\n"},
          {"back\\slash.txt", "content of back\\slash.txt\n"},
          {"tab\there.txt", "content of tab\there.txt\n"},
          {"new\nline.txt", "content of new\nline.txt\n"},
          {"\xC3\xA4.txt", "content of \xC3\xA4.txt\n"}}},
        {"status.showUntrackedFiles=no",
         [](GitStagingTableTest& t, const fs::path& repo) {
             // This setting hides untracked files from "git status", but "add -A" still stages
             // them. The listing must show agent/new.txt regardless.
             t.git(repo, {"config", "status.showUntrackedFiles", "no"});
         },
         [](GitStagingTableTest& t, const fs::path& repo) { t.write(repo / "agent" / "new.txt", "new\n"); },
         {"agent/new.txt"},
         {{"agent/new.txt", "new\n"}}},
        {"assume-unchanged",
         [](GitStagingTableTest& t, const fs::path& repo) { t.write(repo / "assumed.txt", "old\n"); },
         [](GitStagingTableTest& t, const fs::path& repo) {
             // The flag makes git trust the index entry without looking at the file, so "add -A"
             // leaves the edit out. Neither the listing nor the commits may hold assumed.txt, and
             // once other.txt is committed the service must report that nothing is left.
             t.git(repo, {"update-index", "--assume-unchanged", "assumed.txt"});
             t.write(repo / "assumed.txt", "changed behind git's back\n");
             t.write(repo / "other.txt", "other\n");
         },
         {"other.txt"}},
        {"working-tree-encoding",
         [](GitStagingTableTest& t, const fs::path& repo) {
             // Git stores such files as UTF-8 blobs and converts them on the way in. The trees
             // match only if the service's commits apply the same conversion instead of storing
             // the UTF-16 bytes.
             t.write(repo / ".gitattributes", "*.u16 text working-tree-encoding=UTF-16\n");
             write_utf16(repo / "old.u16", "old\n");
         },
         [](GitStagingTableTest&, const fs::path& repo) {
             write_utf16(repo / "old.u16", "changed\n");
             write_utf16(repo / "new.u16", "new\n");
         },
         {"old.u16", "new.u16"}},
        {"split index",
         [&](GitStagingTableTest& t, const fs::path& repo) {
             t.git(repo, {"config", "core.splitIndex", "true"});
             movable(t, repo);
         },
         [&](GitStagingTableTest& t, const fs::path& repo) {
             // Forces the split after the base commit, so the index file holds a link to a shared
             // index plus the differences. A reader that expects the entries in the one file would
             // miss them.
             t.git(repo, {"update-index", "--split-index"});
             plain_changes(t, repo);
         },
         {"README.md", "new"}},
        {"index version 4",
         [&](GitStagingTableTest& t, const fs::path& repo) {
             t.git(repo, {"config", "index.version", "4"});
             movable(t, repo);
         },
         [&](GitStagingTableTest& t, const fs::path& repo) {
             t.git(repo, {"update-index", "--index-version", "4"});
             plain_changes(t, repo);
         },
         {"moved.txt", "move-me.txt"}},
        {"submodule moved",
         [&](GitStagingTableTest& t, const fs::path& repo) {
             // Git refuses local-path clones for submodules by default; the -c option permits it
             // for this one command and leaves the repository's config as it is.
             t.git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                          submodule_source(t).string(), "sub"});
         },
         [](GitStagingTableTest& t, const fs::path& repo) { t.git(repo, {"mv", "sub", "sub2"}); },
         {"sub", "sub2", ".gitmodules"}},
        {"submodule added",
         [](GitStagingTableTest&, const fs::path&) {},
         [&](GitStagingTableTest& t, const fs::path& repo) {
             t.git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                          submodule_source(t).string(), "added-sub"});
         },
         {"added-sub", ".gitmodules"}},
        {"cone-mode sparse checkout",
         [](GitStagingTableTest& t, const fs::path& repo) {
             t.write(repo / "src" / "a.txt", "a\n");
             t.write(repo / "docs" / "d.txt", "d\n");
             t.write(repo / "docs" / "deep" / "e.txt", "e\n");
         },
         [](GitStagingTableTest& t, const fs::path& repo) {
             // In cone mode the files directly in the top folder stay checked out, so README.md
             // remains committable while docs/ leaves the worktree. The files written outside the
             // cone below are what makes git's "add -A" exit with 1; they stay out of the listing
             // and of both commits.
             t.git(repo, {"sparse-checkout", "set", "--cone", "src"});
             t.write(repo / "src" / "a.txt", "a changed\n");
             t.write(repo / "src" / "new.txt", "new\n");
             t.write(repo / "README.md", "# top level, inside the cone\n");
             // The server's own plan file, and an agent's file, outside the cone.
             t.write(repo / ".orvanta" / "tasks" / "1" / "plan.md", "# plan\n");
             t.write(repo / "docs" / "agent.txt", "outside\n");
         },
         {"src/a.txt", "README.md"},
         {{"src/a.txt", "a changed\n"}, {"src/new.txt", "new\n"}},
         1},
        {"repository of its own inside",
         [](GitStagingTableTest&, const fs::path&) {},
         [](GitStagingTableTest& t, const fs::path& repo) {
             // The inner repository has no commit, a state in which git can't add it even as a
             // gitlink. The outer listing and commits must pass over it and hold top.txt alone.
             t.write(repo / "nested" / "n.txt", "n\n");
             t.git(repo / "nested", {"init", "-q"});
             t.write(repo / "top.txt", "top\n");
         },
         {"top.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path repo = init_repo(std::string("repo-") + std::to_string(++copies_));
        c.base(*this, repo);
        commit_all(repo, "base");
        const auto base = head(repo);
        c.change(*this, repo);

        const auto [listing, tree] = git_listing_and_tree(repo, base, c.add_all_exit);
        const auto ours = listed(GitCli().diff_status(repo, base, std::nullopt));
        EXPECT_EQ(ours, listing);
        if (!c.shown.empty()) {
            std::map<std::string, std::optional<std::string>> contents;
            // Looking up a name the diffs lack yields an empty optional, which differs from any
            // expected content, so a missing file fails the check below just as wrong content
            // does.
            for (const auto& d : service_.get_diffs(WorktreeDiffTarget{repo, base}, std::nullopt))
                contents[GitService::diff_path(d)] = d.new_content;
            for (const auto& [name, content] : c.shown) EXPECT_EQ(contents[name], content) << name;
        }

        // The commit of selected files, then the commit after a run of the rest.
        const auto selected_by_git = git_commit(repo, "selected", c.selected);
        EXPECT_EQ(our_commit(repo, "selected", c.selected, false), selected_by_git);
        const auto rest_by_git = git_commit(repo, "after the run", {}, c.add_all_exit);
        EXPECT_EQ(our_commit(repo, "after the run", {}, false), rest_by_git);
        // With nothing to commit the service returns false instead of throwing or making an empty
        // commit. In the sparse and nested cases files are still lying untracked, yet they don't
        // count.
        EXPECT_FALSE(service_.commit(repo, "nothing left"));
    }
}

// The repository's hooks run and its signing applies: the commits do what "git
// commit" does, and a refusal is one, with git's words.
TEST_F(GitStagingTableTest, HooksAndSigningAsGitHasThem) {
    const struct {
        const char* name;
        std::function<void(GitStagingTableTest&, const fs::path&)> setup;
        bool refused;
        const char* words;
    } cases[] = {
        {"pre-commit refuses",
         [](GitStagingTableTest& t, const fs::path& repo) {
             t.hook(repo, "pre-commit", "echo 'secret scan: a key in f.txt' >&2\nexit 1\n");
         },
         true, "secret scan: a key in f.txt"},
        {"commit-msg adds a trailer",
         [](GitStagingTableTest& t, const fs::path& repo) {
             // Git passes the path of the message file as the first argument and reads the file
             // again after the hook. The trailer must therefore be in the committed message, which
             // the Outcome comparison checks.
             t.hook(repo, "commit-msg", "printf '\\nChange-Id: I0123\\n' >> \"$1\"\n");
         },
         false, ""},
        {"commit-msg refuses",
         [](GitStagingTableTest& t, const fs::path& repo) {
             t.hook(repo, "commit-msg", "echo 'no sign-off' >&2\nexit 1\n");
         },
         true, "no sign-off"},
        {"signing fails",
         [](GitStagingTableTest& t, const fs::path& repo) {
             t.git(repo, {"config", "commit.gpgSign", "true"});
             t.git(repo, {"config", "gpg.program", t.fake_gpg(false).string()});
         },
         true, "gpg failed to sign the data"},
        {"signing signs",
         [](GitStagingTableTest& t, const fs::path& repo) {
             t.git(repo, {"config", "commit.gpgSign", "true"});
             t.git(repo, {"config", "gpg.program", t.fake_gpg(true).string()});
         },
         false, ""},
        {"ssh signing signs", [](GitStagingTableTest& t, const fs::path& repo) { t.ssh_signing(repo, t.ssh_key()); },
         false, ""},
        {"ssh signing fails",
         [](GitStagingTableTest& t, const fs::path& repo) { t.ssh_signing(repo, t.root() / "no-such-key"); }, true,
         "failed to write commit object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A commit uses up the work, so the two ways of committing get a repository each. The
        // setup runs after init_repo and no commit lies between it and the compared ones, so a
        // refusing hook can stop just those.
        for (const bool selected : {true, false}) {
            SCOPED_TRACE(selected ? "selected files" : "after the run");
            const fs::path repo = init_repo(std::string("repo-") + std::to_string(++copies_));
            c.setup(*this, repo);
            write(repo / "f.txt", "work\n");
            const std::vector<std::string> paths = selected ? std::vector<std::string>{"f.txt"} : std::vector<std::string>{};
            const auto by_git = git_commit(repo, "the work", paths);
            last_refusal_.clear();
            const auto ours = our_commit(repo, "the work", paths, c.refused);
            EXPECT_EQ(ours, by_git);
            // Comparing with git isn't enough by itself: if a hook had not run on either side,
            // both would commit and agree. This line holds the result to what the row says.
            EXPECT_EQ(ours.committed, !c.refused);
            if (c.refused) {
                EXPECT_NE(last_refusal_.find(c.words), std::string::npos) << last_refusal_;
            }
        }
    }
}

// Cleanliness as git judges it: a touched file whose clean filter gives what is
// committed and a submodule with changes of its own are no uncommitted changes to
// a rebase.
TEST_F(GitStagingTableTest, CleanWorktreeAsGitJudgesIt) {
    auto repo = init_repo();
    // The filter drops lines that begin with "stamp", so "kept\nstamp 1\n" and "kept\nstamp 2\n"
    // both become the blob "kept\n". The edit further down changes the file on disk without
    // changing what would be committed.
    git(repo, {"config", "filter.stamp.clean", "sed '/^stamp/d'"});
    git(repo, {"config", "filter.stamp.smudge", "cat"});
    write(repo / ".gitattributes", "*.stamped filter=stamp\n");
    write(repo / "f.stamped", "kept\nstamp 1\n");
    const fs::path source = root_ / "sub-source";
    fs::create_directories(source);
    git(source, {"init", "-q", "-b", "main"});
    commit_file(source, "s.txt", "sub\n", "sub");
    git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), "sub"});
    commit_all(repo, "base");
    write(repo / "f.stamped", "kept\nstamp 2\n");
    // The old and the new text are both 13 bytes long, so size gives no hint of the edit. Moving
    // the time 10 seconds ahead makes the file differ from its index entry, and git has to run the
    // filter to judge it.
    fs::last_write_time(repo / "f.stamped", fs::last_write_time(repo / "f.stamped") + std::chrono::seconds(10));
    write(repo / "sub" / "s.txt", "changed inside the submodule\n");
    EXPECT_TRUE(service_.is_worktree_clean(repo));
    write(repo / "README.md", "changed\n");
    EXPECT_FALSE(service_.is_worktree_clean(repo));
    try {
        service_.check_worktree_clean(repo);
        ADD_FAILURE() << "clean";
    } catch (const GitServiceError& e) {
        // The message names the branch and README.md alone; the stamped file and the submodule are
        // still changed on disk at this point and must not be listed.
        EXPECT_STREQ(e.what(), "main has uncommitted changes: README.md");
    }
}

// Mid-rebase, "git add" stages a resolved conflict: the commit of the resolved file
// and the commit after a run go through, as git's own do.
TEST_F(GitStagingTableTest, AResolvedConflictIsStagedMidRebase) {
    for (const bool selected : {true, false}) {
        SCOPED_TRACE(selected ? "selected files" : "after the run");
        const fs::path repo = init_repo(std::string("repo-") + std::to_string(++copies_));
        commit_file(repo, "c.txt", "base\n", "base");
        git(repo, {"checkout", "-q", "-b", "task"});
        commit_file(repo, "c.txt", "task\n", "task");
        git(repo, {"checkout", "-q", "main"});
        commit_file(repo, "c.txt", "main\n", "main");
        git(repo, {"checkout", "-q", "task"});
        // Both branches changed the same single line, so the rebase stops with a conflict and a
        // nonzero exit. HEAD is then detached on main's commit, and the rebase state in .git is
        // copied along with the repository.
        EXPECT_NE(run(repo, {"rebase", "main"}).exit_code, 0);
        EXPECT_EQ(GitCli().get_conflicted_files(repo), std::vector<std::string>{"c.txt"});
        write(repo / "c.txt", "resolved\n");
        const std::vector<std::string> paths = selected ? std::vector<std::string>{"c.txt"} : std::vector<std::string>{};
        const auto by_git = git_commit(repo, "resolved", paths);
        EXPECT_TRUE(by_git.committed);
        EXPECT_EQ(our_commit(repo, "resolved", paths, false), by_git);
        EXPECT_TRUE(GitCli().get_conflicted_files(repo).empty());
    }
}

// Mid-rebase with two conflicts, one resolved: the commit of the resolved file is
// "git commit -- c1.txt", and the other conflict stays unmerged, so that the branch
// status still lists it and the abort puts the branch back as "rebase --abort" does.
TEST_F(GitStagingTableTest, TheCommitOfOneResolvedConflictKeepsTheOther) {
    const fs::path repo = init_repo();
    write(repo / "c1.txt", "base\n");
    write(repo / "c2.txt", "base\n");
    commit_all(repo, "base");
    git(repo, {"checkout", "-q", "-b", "task"});
    write(repo / "c1.txt", "task\n");
    write(repo / "c2.txt", "task\n");
    const auto task_tip = commit_all(repo, "task");
    git(repo, {"checkout", "-q", "main"});
    write(repo / "c1.txt", "main\n");
    write(repo / "c2.txt", "main\n");
    commit_all(repo, "main");
    git(repo, {"checkout", "-q", "task"});
    EXPECT_NE(run(repo, {"rebase", "main"}).exit_code, 0);
    ASSERT_EQ(GitCli().get_conflicted_files(repo), (std::vector<std::string>{"c1.txt", "c2.txt"}));
    write(repo / "c1.txt", "resolved\n");
    // An untracked file that was not selected. It has to stay out of the commit and still be
    // reported by the status comparisons, after the commit and again after the abort.
    write(repo / "unrelated.txt", "left out of the commit\n");

    const auto by_git = git_commit_only(repo, "c1 resolved", {"c1.txt"});
    ASSERT_TRUE(by_git.committed);
    // Held under its own name because the rest of the test moves the copy and the repository
    // through the same steps and compares them after each.
    const fs::path gits = last_copy_;
    EXPECT_EQ(our_commit(repo, "c1 resolved", {"c1.txt"}, false), by_git);
    EXPECT_EQ(GitCli().get_conflicted_files(repo), GitCli().get_conflicted_files(gits));
    EXPECT_EQ(service_.get_conflicted_files(repo), std::vector<std::string>{"c2.txt"});
    EXPECT_EQ(git(repo, {"status", "--porcelain=v1", "-z", "-uall"}), git(gits, {"status", "--porcelain=v1", "-z", "-uall"}));

    service_.abort_conflicts(repo);
    EXPECT_EQ(run(gits, {"rebase", "--abort"}).exit_code, 0);
    EXPECT_FALSE(service_.is_rebase_in_progress(repo));
    // HEAD is detached during a rebase, so this succeeds only once it points at the branch again.
    // The tip must also be the commit from before the rebase, which drops "c1 resolved" from the
    // branch.
    EXPECT_EQ(trimmed(git(repo, {"symbolic-ref", "HEAD"})), "refs/heads/task");
    EXPECT_EQ(head(repo), task_tip);
    EXPECT_EQ(git(repo, {"status", "--porcelain=v1", "-z", "-uall"}), git(gits, {"status", "--porcelain=v1", "-z", "-uall"}));
}

// The deletion's commit is git's: the repository's hooks stop or change it and its
// signing signs it or fails it, as "git rm" and "git commit" in a copy do.
TEST_F(GitStagingTableTest, DeleteFileCommitsAsGitDoes) {
    const struct {
        const char* name;
        std::function<void(GitStagingTableTest&, const fs::path&)> setup;
        // Null means the deletion is committed; otherwise these words must appear both in the
        // service's exception and in git's own stderr.
        const char* refusal;
    } cases[] = {
        {"pre-commit refuses",
         [](GitStagingTableTest& t, const fs::path& repo) {
             t.hook(repo, "pre-commit", "echo 'deletions need a review' >&2\nexit 1\n");
         },
         "deletions need a review"},
        {"core.hooksPath refuses",
         [](GitStagingTableTest& t, const fs::path& repo) {
             const fs::path hooks = t.root() / "shared-hooks";
             t.write(hooks / "pre-commit", "#!/bin/sh\necho 'shared hook says no' >&2\nexit 1\n");
             fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
             t.git(repo, {"config", "core.hooksPath", hooks.string()});
         },
         "shared hook says no"},
        {"commit-msg adds a trailer, post-commit runs",
         [](GitStagingTableTest& t, const fs::path& repo) {
             t.hook(repo, "commit-msg", "printf '\\nChange-Id: I0123\\n' >> \"$1\"\n");
             // The hook appends to a file under the root, which the copy and the repository share.
             // One run in each gives the two equal lines expected at the end of the test.
             t.hook(repo, "post-commit", "git log -1 --format=%s >> '" + (t.root() / "post-commit-ran").string() + "'\n");
         },
         nullptr},
        {"ssh signing signs", [](GitStagingTableTest& t, const fs::path& repo) { t.ssh_signing(repo, t.ssh_key()); },
         nullptr},
        {"ssh signing fails",
         [](GitStagingTableTest& t, const fs::path& repo) { t.ssh_signing(repo, t.root() / "no-such-key"); },
         "failed to write commit object"},
        {"split index",
         [](GitStagingTableTest& t, const fs::path& repo) {
             t.git(repo, {"config", "core.splitIndex", "true"});
             t.git(repo, {"update-index", "--split-index"});
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path repo = init_repo(std::string("repo-") + std::to_string(++copies_));
        write(repo / "docs" / "gone.md", "to delete\n");
        write(repo / "kept.txt", "kept\n");
        commit_all(repo, "base");
        // The setup comes after the base commit, so the refusing hooks and the failing signer meet
        // the deletion first and not the commit that creates the files.
        c.setup(*this, repo);
        const auto by_git = git_delete(repo, "docs/gone.md");
        const auto before = head(repo);
        std::string refusal;
        try {
            const auto id = service_.delete_file_and_commit(repo, "docs/gone.md");
            EXPECT_EQ(id, head(repo));
        } catch (const GitServiceError& e) {
            EXPECT_TRUE(e.refused()) << e.what();
            refusal = e.what();
        }
        EXPECT_EQ(outcome_of(repo, before), by_git);
        // Checks the row against git itself, so a hook that didn't run or a signer that didn't
        // fail is noticed even when the service behaves the same way.
        EXPECT_EQ(by_git.committed, c.refusal == nullptr) << last_git_words_;
        EXPECT_FALSE(fs::exists(repo / "docs" / "gone.md"));
        if (c.refusal) {
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
            EXPECT_NE(last_git_words_.find(c.refusal), std::string::npos) << last_git_words_;
            // The removal stays staged, as git leaves it.
            EXPECT_EQ(git(repo, {"status", "--porcelain=v1"}), "D  docs/gone.md\n");
        } else {
            // Only the start is compared, as the commit-msg case adds a trailer below. The newline
            // in the pattern makes sure the subject ends right after the path.
            EXPECT_EQ(by_git.message.rfind("Delete file: docs/gone.md\n", 0), 0u) << by_git.message;
            EXPECT_EQ(git(repo, {"status", "--porcelain=v1"}), "");
        }
    }
    // Once in git's copy, once in ours.
    EXPECT_EQ(read(root_ / "post-commit-ran"), "Delete file: docs/gone.md\nDelete file: docs/gone.md\n");
}

// A name that is not UTF-8 is listed as git lists it, and its diff shows it; the
// commits take it as git's do.
TEST_F(GitStagingTableTest, ANameThatIsNotUtf8IsListed) {
    const fs::path repo = init_repo();
    const std::string latin1 = "caf\xE9.txt";
    write(repo / latin1, "caf\xC3\xA9\n");
    const auto base = head(repo);
    const auto [listing, tree] = git_listing_and_tree(repo, base);
    EXPECT_EQ(listed(GitCli().diff_status(repo, base, std::nullopt)), listing);
    const auto diffs = service_.get_diffs(WorktreeDiffTarget{repo, base}, std::nullopt);
    ASSERT_EQ(diffs.size(), 1u);
    // The byte E9 is not valid UTF-8 on its own and is shown as the replacement character U+FFFD,
    // bytes EF BF BD. The file's content is valid UTF-8 and comes through unchanged.
    EXPECT_EQ(GitService::diff_path(diffs[0]), "caf\xEF\xBF\xBD.txt");
    EXPECT_EQ(diffs[0].new_content, "caf\xC3\xA9\n");
    // A caller knows just the shown name, so the full diff is asked for by it, and the service
    // must find the file whose real name has the byte E9.
    const auto full = service_.get_file_diff_full(WorktreeDiffTarget{repo, base}, "caf\xEF\xBF\xBD.txt");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->new_content, "caf\xC3\xA9\n");
    const auto by_git = git_commit(repo, "after the run", {});
    EXPECT_EQ(our_commit(repo, "after the run", {}, false), by_git);
}

// A clean filter that is required and fails stops the listing and both commits
// with git's own words, as a refusal.
TEST_F(GitStagingTableTest, AFailingRequiredFilterIsRefusedInGitsWords) {
    const fs::path repo = init_repo();
    git(repo, {"config", "filter.broken.clean", "echo 'the filter broke' >&2; exit 3"});
    git(repo, {"config", "filter.broken.smudge", "cat"});
    // Without "required" git would take a failing filter as a no-op and add the content
    // unfiltered. With it the "add" itself fails.
    git(repo, {"config", "filter.broken.required", "true"});
    write(repo / ".gitattributes", "*.f filter=broken\n");
    commit_all(repo, "attributes");
    const auto base = head(repo);
    write(repo / "x.f", "content\n");
    // Run in a copy, so the repository's index is as it was when the service is asked. The stderr
    // text gathered here is the measure for the listing and for the commit of everything.
    const auto gits = run(copy_of(repo), {"add", "-A"});
    ASSERT_NE(gits.exit_code, 0);
    const std::string words = trimmed(gits.err);
    ASSERT_NE(words.find("the filter broke"), std::string::npos) << words;

    // Runs the call and returns the refusal's text for the caller to search. A call that doesn't
    // throw is reported as a failure here.
    auto refusal_of = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const GitServiceError& e) {
            EXPECT_TRUE(e.refused()) << e.what();
            return std::string(e.what());
        }
        ADD_FAILURE() << "not refused";
        return std::string();
    };
    EXPECT_NE(refusal_of([&] { service_.get_diffs(WorktreeDiffTarget{repo, base}, std::nullopt); }).find(words),
              std::string::npos);
    // The commit of selected files is held to the filter's own line rather than to the full text
    // from "add -A"; the other two calls must contain that text whole.
    EXPECT_NE(refusal_of([&] { service_.commit_with_files(repo, "m", {"x.f"}); }).find("the filter broke"),
              std::string::npos);
    EXPECT_NE(refusal_of([&] { service_.commit(repo, "m"); }).find(words), std::string::npos);
    EXPECT_EQ(head(repo), base);
}

// A repository whose folder ends in a blank: the worktree listing keeps the blank,
// and the merge into its checkout goes through there.
TEST_F(GitStagingTableTest, ARepositoryPathEndingInABlank) {
    const fs::path repo = init_repo("repo ends in a blank ");
    git(repo, {"branch", "task"});
    const fs::path worktree = root_ / "task worktree ";
    git(repo, {"worktree", "add", "-q", worktree.string(), "task"});
    commit_file(worktree, "t.txt", "task work\n", "task work");
    const auto listed_by_git = git(repo, {"worktree", "list", "--porcelain", "-z"});
    const auto entries = GitCli().list_worktrees(repo);
    // Git lists the main worktree first and linked ones after it, which fixes the two positions
    // checked here.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, repo.string());
    EXPECT_EQ(entries[1].path, worktree.string());
    EXPECT_EQ(entries[1].branch, "task");
    // Shows that git itself reports the path with its final blank: the NUL that ends the field
    // under -z must follow the blank directly.
    EXPECT_NE(listed_by_git.find("worktree " + worktree.string() + '\0'), std::string::npos);

    // The target branch is checked out in the repository folder, so the merge has to update that
    // checkout as well as the branch. The returned id must be its HEAD, and t.txt must be there on
    // disk.
    const auto merged = service_.merge_changes(repo, worktree, "task", "main", "squashed");
    EXPECT_EQ(head(repo), merged);
    EXPECT_EQ(read(repo / "t.txt"), "task work\n");
}

}  // namespace
}  // namespace orvanta::services
