#include "services/git/libgit2.hpp"

#include <mutex>

namespace orvanta::services::git {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // libgit2 1.5 knows nothing of per-worktree configuration and would refuse
        // every repository that switches it on; registering the name lets it open
        // them (config.worktree is then simply not read by libgit2).
        const char* extensions[] = {"worktreeconfig"};
        git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, extensions, static_cast<size_t>(1));
    });
}

std::thread initialise_libgit2_in_background() {
    return std::thread([] { ensure_libgit2(); });
}

Libgit2Error Libgit2Error::last(int code) {
    Libgit2Error e;
    e.code = code;
    if (const git_error* err = git_error_last(); err && err->message) {
        e.klass = err->klass;
        e.message = err->message;
    } else {
        e.message = "unknown libgit2 error";
    }
    return e;
}

Libgit2Error Libgit2Error::make(std::string message, int code, int klass) {
    Libgit2Error e;
    e.code = code;
    e.klass = klass;
    e.message = std::move(message);
    return e;
}

std::string oid_hex(const git_oid& oid) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &oid);
    return buf;
}

}  // namespace orvanta::services::git
