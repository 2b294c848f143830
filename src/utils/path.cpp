/*
 * Answers questions about file paths, mostly from their text alone, and prepares an owner-only
 * folder under the temporary directory. Making a path relative compares components as written
 * first and turns to the disk only when that finds no prefix. The binary test goes through fixed
 * name and extension lists before it falls back on the sorted media type table that
 * guess_media_type searches. The temporary folder is located from the environment, then created
 * and checked, with creation failures reported by error code and a refused entry by exception. The
 * code here keeps no mutable state between calls.
 */
#include "utils/path.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/assets.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::utils::path {
namespace {

namespace fs = std::filesystem;

// One row of the table below. `ext` is lower case and has no dot, because lookups lower-case the
// extension first and compare it exactly.
struct MediaType {
    std::string_view ext;
    std::string_view type;
};

// A web server's extension table (first guess per extension), sorted by extension.
constexpr MediaType kMediaTypes[] = {
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apk", "application/vnd.android.package-archive"},
    {"appcache", "text/cache-manifest"},
    {"asm", "text/x-asm"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bash", "application/x-sh"},
    {"bat", "application/x-msdownload"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cc", "text/x-c"},
    {"cjs", "application/javascript"},
    {"class", "application/java-vm"},
    {"cpp", "text/x-c"},
    {"cs", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"cxx", "text/x-c"},
    {"deb", "application/x-debian-package"},
    {"diff", "text/x-diff"},
    {"dll", "application/x-msdownload"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dtd", "application/xml-dtd"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"f", "text/x-fortran"},
    {"f90", "text/x-fortran"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gql", "application/graphql"},
    {"graphql", "application/graphql"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"hh", "text/x-c"},
    {"hpp", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"ini", "text/plain"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jsx", "text/jsx"},
    {"less", "text/css"},
    {"list", "text/plain"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"man", "text/troff"},
    {"manifest", "text/cache-manifest"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"o", "application/x-object"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"p", "text/x-pascal"},
    {"pas", "text/x-pascal"},
    {"patch", "text/x-diff"},
    {"pdf", "application/pdf"},
    {"php", "application/x-httpd-php"},
    {"pl", "text/x-perl"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"properties", "text/plain"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"rss", "application/rss+xml"},
    {"rst", "text/x-rst"},
    {"rtf", "application/rtf"},
    {"s", "text/x-asm"},
    {"sgml", "text/sgml"},
    {"sh", "application/x-sh"},
    {"shtml", "text/html"},
    {"so", "application/octet-stream"},
    {"sql", "application/sql"},
    {"sqlite", "application/vnd.sqlite3"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tex", "application/x-tex"},
    {"text", "text/plain"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"tr", "text/troff"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"tsx", "text/tsx"},
    {"ttf", "font/ttf"},
    {"ttl", "text/turtle"},
    {"txt", "text/plain"},
    {"uri", "text/uri-list"},
    {"vcf", "text/x-vcard"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wsdl", "application/wsdl+xml"},
    {"xht", "application/xhtml+xml"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xsd", "application/xml"},
    {"xsl", "application/xml"},
    {"xslt", "application/xslt+xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"zip", "application/zip"},
};

// guess_media_type finds rows by binary search, which needs this order. A row added in the wrong
// place stops the build here instead of making some lookups miss.
static_assert(std::is_sorted(std::begin(kMediaTypes), std::end(kMediaTypes),
                             [](const MediaType& a, const MediaType& b) { return a.ext < b.ext; }));

// Searched before the media type table, so an entry here wins over it: "ts" is text although the
// table says "video/mp2t", and "rs" is text although the table has no row for it. Entries must be
// lower case.
constexpr std::string_view kTextExtensions[] = {
    "ts", "tsx", "js", "jsx", "mjs", "cjs", "json", "json5", "jsonc", "md", "markdown", "mdx",
    "txt", "text", "rs", "py", "rb", "go", "java", "kt", "swift", "c", "cpp", "h",
    "hpp", "sh", "bash", "zsh", "fish", "yml", "yaml", "toml", "ini", "cfg", "conf", "html",
    "htm", "xml", "svg", "css", "scss", "sass", "less", "vue", "svelte", "graphql", "gql", "sql",
};

// Matched against the whole file name, in exact letter case. Such names need their own list
// because is_binary_file takes no extension from a name whose only dot is the first character.
constexpr std::string_view kTextNames[] = {
    ".env", ".npmrc", ".nvmrc", ".babelrc", ".rustfmt", ".eslintrc", ".gitignore", ".prettierrc", ".dockerignore",
    ".editorconfig",
};

// Compared with the part after the slash of an "application/..." type. This is how "xsd" counts as
// text: it is not in kTextExtensions, but the table gives it "application/xml".
constexpr std::string_view kTextApplicationSubtypes[] = {
    "xml", "sql", "json", "x-sh", "toml", "x-yaml", "graphql", "javascript", "x-httpd-php",
};

// Path components for prefix tests: repeated and trailing "/" and interior "." ignored.
std::vector<std::string_view> components(std::string_view p) {
    // The parts are views into `p`, so the text behind it must outlive the result. "/a//./b/"
    // gives "/", "a", "b". A ".." is kept as an ordinary component and never resolved.
    std::vector<std::string_view> parts;
    // The root is a component of its own, so "/a" and "a" never share a prefix.
    if (p.starts_with('/')) parts.emplace_back("/");
    std::size_t i = 0;
    while (i <= p.size()) {
        // Without a further slash, find gives npos; the clamp to the size makes the remainder the
        // last part and lets `i` pass the end, which stops the loop.
        const std::size_t j = std::min(p.find('/', i), p.size());
        std::string_view part = p.substr(i, j - i);
        // A leading "." stays only while nothing precedes it: "./a" gives ".", "a", whereas "/./a"
        // gives "/", "a".
        if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// The rest of `path` after `base`, joined with "/" ("" when nothing is left);
// nothing when `base` is not a prefix.
std::optional<std::string> strip_prefix(std::string_view path, std::string_view base) {
    const auto p = components(path);
    const auto b = components(base);
    // The size test must come first: this form of std::equal reads as many components from `p` as
    // `b` has. Comparing whole components keeps "/a/bc" from matching the base "/a/b".
    if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
    std::string rest;
    for (std::size_t i = b.size(); i < p.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += p[i];
    }
    return rest;
}

// Drops the 8 characters of "/private", so "/private/tmp/x" becomes "/tmp/x". The exact match or
// the trailing slash is required, which leaves "/private/variable" alone. The result is a view
// into the argument.
std::string_view unalias(std::string_view p) {
    if (p == "/private/var" || p == "/private/tmp") return p.substr(8);
    if (p.starts_with("/private/var/") || p.starts_with("/private/tmp/")) return p.substr(8);
    return p;
}

// stat follows links, so a link whose target is gone counts as missing, as does a path that cannot
// be examined for another reason. The copy into a string supplies the terminating null a view may
// lack.
bool exists_on_disk(std::string_view p) {
    struct stat st {};
    return ::stat(std::string(p).c_str(), &st) == 0;
}

// realpath resolves links and ".." and fails unless the whole path exists. Given a null buffer it
// allocates the result itself, hence the std::free.
std::optional<std::string> canonical(std::string_view p) {
    char* r = ::realpath(std::string(p).c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out = text::from_utf8_lossy(r);
    std::free(r);
    return out;
}

}  // namespace

fs::path expand_tilde(std::string_view path) {
    if (path.empty()) return {};
    if (path == "~" || path.starts_with("~/")) {
        // A failing home lookup is not an error for the caller: the path comes back with its "~".
        try {
            const fs::path home = utils::home_dir();
            // substr(1) keeps the slash after the tilde: with home "/home/me", "~/src" becomes
            // "/home/me/src" and "~" becomes "/home/me".
            return fs::path(home.native() + std::string(path.substr(1)));
        } catch (const std::exception&) {
            return fs::path(std::string(path));
        }
    }
    return fs::path(std::string(path));
}

std::string make_path_relative(std::string_view path, std::string_view base) {
    const std::string_view p = unalias(path);
    const std::string_view b = unalias(base);
    // A relative path is returned before `base` is considered. This and the other fallbacks return
    // the caller's own spelling, not the unaliased one.
    if (!p.starts_with('/')) return std::string(path);
    if (auto rest = strip_prefix(p, b)) return rest->empty() ? "." : *rest;
    // Both must exist for canonical() to succeed, so a path not yet created, or already deleted,
    // ends here without a log entry.
    if (!exists_on_disk(p) || !exists_on_disk(b)) return std::string(path);
    // Looked up only off the common paths above: this runs for every tool action.
    auto log = logger("utils::path");
    // Resolving both sides lets different spellings of one place meet: if "/work" links to
    // "/data/work", then "/data/work/a.c" relative to "/work" gives "a.c".
    const auto cp = canonical(p);
    const auto cb = canonical(b);
    // Existence was checked just above, but an entry can vanish in between, so failure is still
    // handled.
    if (!cp || !cb) {
        log->debug("Could not canonicalize paths (paths may not exist): '{}', '{}', returning original", path, base);
        return std::string(path);
    }
    log->debug("Trying canonical path resolution: '{}' -> '{}', '{}' -> '{}'", path, *cp, base, *cb);
    if (auto rest = strip_prefix(*cp, *cb)) {
        std::string result = rest->empty() ? "." : *rest;
        log->debug("Successfully made relative with canonical paths: '{}' -> '{}'", path, result);
        return result;
    }
    // Reached when both paths exist and `path` really lies outside `base`.
    log->warn("Failed to make canonical path relative: '{}' relative to '{}', error: {}, returning original", *cp, *cb,
              "prefix not found");
    return std::string(path);
}

std::string_view guess_media_type(std::string_view extension) {
    const std::string ext = text::ascii_lower(extension);
    // lower_bound gives the first row not below `ext`, which need not be equal: "jso" lands on
    // "json". The equality test below rejects that, and also the end position.
    auto it = std::lower_bound(std::begin(kMediaTypes), std::end(kMediaTypes), std::string_view(ext),
                               [](const MediaType& m, std::string_view e) { return m.ext < e; });
    if (it != std::end(kMediaTypes) && it->ext == ext) return it->type;
    return "application/octet-stream";
}

// The tests run from most to least specific, and the first that says text decides. A name that
// none of them recognises is taken as binary.
bool is_binary_file(const fs::path& path) {
    const std::string name = path.filename().native();
    if (text::is_valid_utf8(name) &&
        std::find(std::begin(kTextNames), std::end(kTextNames), name) != std::end(kTextNames)) {
        return false;
    }
    std::string ext;
    // Only what follows the last dot counts, so "a.tar.gz" is judged by "gz". A dot in first
    // position starts a hidden name, not an extension.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) ext = text::ascii_lower(name.substr(dot + 1));
    if (!ext.empty() && std::find(std::begin(kTextExtensions), std::end(kTextExtensions), ext) != std::end(kTextExtensions)) {
        return false;
    }
    const std::string_view type = ext.empty() ? std::string_view("application/octet-stream") : guess_media_type(ext);
    const auto slash = type.find('/');
    const std::string_view top = type.substr(0, slash);
    const std::string_view sub = type.substr(slash + 1);
    if (top == "text") return false;
    if (top == "application") {
        if (std::find(std::begin(kTextApplicationSubtypes), std::end(kTextApplicationSubtypes), sub) !=
            std::end(kTextApplicationSubtypes)) {
            return false;
        }
        // Structured suffixes mark text formats whatever their prefix: "xhtml" maps to
        // "application/xhtml+xml" and is text. Under other top-level types they do not count, so
        // "svgz", an "image/svg+xml", stays binary.
        if (sub.ends_with("+json") || sub.ends_with("+xml")) return false;
    }
    return true;
}

fs::path system_temp_dir() {
    const auto tmp = env::get("TMPDIR");
    return tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
}

void ensure_private_folder(const fs::path& dir, std::error_code& creation_error) {
    // Cleared first because the creation steps below test it, and the caller may pass in a code
    // left from earlier use.
    creation_error.clear();
    struct stat st {};
    // lstat looks at the entry itself, so even a dangling link counts as present and goes on to
    // the open below, which refuses it.
    if (::lstat(dir.c_str(), &st) != 0) {
        // A bare name has no parent to create. Only `dir` itself is created with mode 0700 here,
        // not its parents.
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), creation_error);
        // EEXIST means that someone created the entry after the lstat. That is no failure, since
        // the checks below examine whatever is there now.
        if (!creation_error && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            creation_error = std::error_code(errno, std::generic_category());
        if (creation_error) return;
    }
    // The temporary directory is shared: never use a folder, or a link to one, that
    // another user put there, and never leave ours open to them. The checks and the
    // mode change go through one descriptor, so a swapped entry is not followed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the messages below may change errno.
        const int err = errno;
        // A link opened with O_NOFOLLOW can fail with either code depending on the system, so both
        // give the same message.
        if (err == ELOOP || err == ENOTDIR)
            throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                                    fmt::format("{} is not a directory", text::debug_quoted(dir.native())));
        throw std::system_error(err, std::generic_category(), fmt::format("cannot open {}", text::debug_quoted(dir.native())));
    }
    // Owns the descriptor from here on, so the throws below need no close of their own.
    const UniqueFd closer(fd);
    if (::fstat(fd, &st) != 0)
        throw std::system_error(errno, std::generic_category(), fmt::format("cannot inspect {}", text::debug_quoted(dir.native())));
    // Must precede the mode change: a process running as root could otherwise take over another
    // user's folder, as fchmod would succeed for it.
    if (st.st_uid != ::geteuid()) {
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                fmt::format("{} belongs to another user", text::debug_quoted(dir.native())));
    }
    // 077 covers every group and other permission: 0755 leaves 055 and is reset to 0700, while
    // 0700 leaves 0 and is not touched.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                fmt::format("cannot make {} owner-only", text::debug_quoted(dir.native())));
    }
}

fs::path get_orvanta_temp_dir() {
    const fs::path dir = system_temp_dir() / "orvanta";
    std::error_code ec;
    // Runs on each call, so a folder removed since the last one is created again.
    ensure_private_folder(dir, ec);
    if (ec) {
        std::fprintf(stderr, "Failed to create orvanta temp directory %s: %s\n", text::debug_quoted(dir.native()).c_str(),
                     ec.message().c_str());
    }
    return dir;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Walks both paths in step; `path` may have components left over, which are what lies beneath
    // `folder`. An empty `folder` has no components and so contains everything.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // A trailing separator shows up as an empty last component: "/a/b/" iterates as "/", "a",
        // "b", "". Comparing that one would wrongly reject "/a/b/c" and "/a/b".
        if (f->empty() && std::next(f) == folder.end()) break;
        // The end test comes first, because a `path` shorter than `folder` has nothing left to
        // dereference.
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace orvanta::utils::path
