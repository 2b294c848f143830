// The libcurl calls of the server, answered by the library loaded on the first one.
//
// libcurl brings a long chain of libraries of its own (TLS, Kerberos, LDAP, IDN,
// HTTP/2, ...) whose loading and symbol binding cost every start several
// milliseconds, although most starts make no HTTP request for a long time, and many
// none at all. The program is therefore not linked against it: these definitions
// stand in for the few functions it calls, load libcurl on the first call and pass
// every call on. A libcurl that cannot be loaded fails each call as libcurl itself
// fails one it cannot set up, and is said once in the log.
//
// The definitions are not exported from the program (nothing it links refers to
// them), so libcurl's calls to its own functions stay inside libcurl.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>

#include "utils/log.hpp"

namespace orvanta::services {
namespace {

// libcurl's ABI has kept this name since 2006.
constexpr const char* kLibraryName = "libcurl.so.4";

struct Library {
    bool loaded = false;
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
};

template <typename F>
bool find(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

Library load() {
    Library lib;
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        utils::logger("services::curl_library")
            ->error("Cannot load {}: {}; no HTTP request can be made", kLibraryName, why ? why : "unknown error");
        return lib;
    }
    // Each name as libcurl exports it; one missing leaves the whole library unused.
    const bool complete = find(handle, "curl_global_init", lib.global_init) &&
                          find(handle, "curl_easy_init", lib.easy_init) &&
                          find(handle, "curl_easy_setopt", lib.easy_setopt) &&
                          find(handle, "curl_easy_perform", lib.easy_perform) &&
                          find(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                          find(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                          find(handle, "curl_easy_strerror", lib.easy_strerror) &&
                          find(handle, "curl_slist_append", lib.slist_append) &&
                          find(handle, "curl_slist_free_all", lib.slist_free_all);
    if (!complete) {
        utils::logger("services::curl_library")
            ->error("{} lacks a function the server calls; no HTTP request can be made", kLibraryName);
        return lib;
    }
    // The handle stays open for the life of the process.
    lib.loaded = true;
    return lib;
}

/// The loaded library, or none; loaded once, by whichever thread calls first.
const Library* library() {
    static const Library lib = load();
    return lib.loaded ? &lib : nullptr;
}

// Every option and every piece of information the server passes is one argument of
// a long, a pointer or a curl_off_t: on this ABI each travels in one 64-bit register
// and is passed on as it came.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

}  // namespace
}  // namespace orvanta::services

using orvanta::services::library;

extern "C" {

CURLcode curl_global_init(long flags) {
    const auto* lib = library();
    return lib ? lib->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    const auto* lib = library();
    return lib ? lib->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const auto* lib = library();
    if (!lib) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    void* value = va_arg(args, void*);
    va_end(args);
    return lib->easy_setopt(curl, option, value);
}

CURLcode curl_easy_perform(CURL* curl) {
    const auto* lib = library();
    return lib ? lib->easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
    if (const auto* lib = library()) lib->easy_cleanup(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const auto* lib = library();
    if (!lib) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return lib->easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    const auto* lib = library();
    return lib ? lib->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const auto* lib = library();
    return lib ? lib->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const auto* lib = library()) lib->slist_free_all(list);
}

}  // extern "C"
