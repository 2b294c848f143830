#pragma once

#include <git2.h>

#include <memory>
#include <string>
#include <thread>

namespace orvanta::services::git {

/// Initialises libgit2 once per process (also registers the worktreeConfig
/// extension, which libgit2 1.5 refuses to open otherwise).
void ensure_libgit2();

/// Runs ensure_libgit2() on a thread of its own, for a process that has other work
/// to do meanwhile: the set-up loads the TLS certificate bundle, which takes
/// milliseconds. Every use of libgit2 goes through ensure_libgit2() and waits for it
/// there. The thread must be joined before the process ends.
std::thread initialise_libgit2_in_background();

/// A libgit2 failure as libgit2 reported it.
struct Libgit2Error {
    int code = -1;
    int klass = 0;
    std::string message;

    /// The error libgit2 recorded for the failing call that returned `code`.
    static Libgit2Error last(int code);
    static Libgit2Error make(std::string message, int code = -1, int klass = 0);
};

template <class T, void (*Free)(T*)>
struct Libgit2Deleter {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};

template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Libgit2Deleter<T, Free>>;

using RepoPtr = Handle<git_repository, git_repository_free>;
using RefPtr = Handle<git_reference, git_reference_free>;
using CommitPtr = Handle<git_commit, git_commit_free>;
using TreePtr = Handle<git_tree, git_tree_free>;
using TreeEntryPtr = Handle<git_tree_entry, git_tree_entry_free>;
using BlobPtr = Handle<git_blob, git_blob_free>;
using DiffPtr = Handle<git_diff, git_diff_free>;
using PatchPtr = Handle<git_patch, git_patch_free>;
using WalkPtr = Handle<git_revwalk, git_revwalk_free>;
using IndexPtr = Handle<git_index, git_index_free>;
using SigPtr = Handle<git_signature, git_signature_free>;
using RemotePtr = Handle<git_remote, git_remote_free>;
using ConfigPtr = Handle<git_config, git_config_free>;
using StatusListPtr = Handle<git_status_list, git_status_list_free>;
using BranchIterPtr = Handle<git_branch_iterator, git_branch_iterator_free>;
using WorktreePtr = Handle<git_worktree, git_worktree_free>;
using ObjectPtr = Handle<git_object, git_object_free>;

/// Owns a git_strarray filled by libgit2.
struct StrArray {
    git_strarray value{nullptr, 0};
    StrArray() = default;
    StrArray(const StrArray&) = delete;
    StrArray& operator=(const StrArray&) = delete;
    ~StrArray() { git_strarray_dispose(&value); }
};

/// Owns a git_buf filled by libgit2.
struct Buf {
    git_buf value = GIT_BUF_INIT;
    Buf() = default;
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ~Buf() { git_buf_dispose(&value); }
};

/// Lower-case 40-digit hexadecimal text of an id.
std::string oid_hex(const git_oid& oid);

}  // namespace orvanta::services::git
