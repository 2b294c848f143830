// libgit2 1.5.1 as packaged leaks a pcre2 match block on every remote lookup
// (inside the library; pcre2 is used by nothing else here). The library's frames
// carry no frame pointers, so the leak can only be matched by its module.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libpcre2-8.so\n";
}
