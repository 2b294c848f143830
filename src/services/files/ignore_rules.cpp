/*
 * Turns the text of an ignore file into patterns and decides whether a path is ignored. Parsing
 * strips each line of its markers, keeps them as flags and stores the remaining glob in file
 * order. Matching walks the stored patterns from the last to the first and hands each candidate to
 * a recursive, backtracking matcher. That matcher works on raw bytes, so a multi-byte character
 * counts as several.
 */
#include "services/files/ignore_rules.hpp"

#include <cctype>
#include <cstring>

namespace orvanta::services::files {
namespace {

// Keeps both ends of the pattern so that a recursive call can look back one byte and tell whether
// a star opens a path component. It holds pointers into the caller's pattern, which must outlive
// it.
class Matcher {
public:
    explicit Matcher(std::string_view pattern) : start_(pattern.data()), end_(pattern.data() + pattern.size()) {}

    // Succeeds when pattern and text run out together. The star case hands the remaining work to
    // star(), which calls back here for each split it tries.
    bool run(const char* p, const char* t, const char* te) const {
        while (p < end_) {
            const char c = *p;
            if (c == '*') return star(p, t, te);
            // Tested after the star, because a star may match nothing: "a*" accepts "a", while
            // "a?" stops here.
            if (t == te) return false;
            if (c == '?') {
                if (*t == '/') return false;
                ++p;
                ++t;
                continue;
            }
            if (c == '[') {
                const char* after = nullptr;
                const auto matched = bracket(p, *t, &after);
                if (after != nullptr) {
                    if (!matched || *t == '/') return false;
                    p = after;
                    ++t;
                    continue;
                }
                // An unclosed class is a plain "[".
            }
            char literal = c;
            // A backslash that ends the pattern has nothing to quote and stands for itself.
            if (c == '\\' && p + 1 < end_) literal = *++p;
            if (*t != literal) return false;
            ++p;
            ++t;
        }
        return t == te;
    }

private:
    bool star(const char* p, const char* t, const char* te) const {
        const char* after = p;
        while (after < end_ && *after == '*') ++after;
        // Two stars span folders only as a whole component. In "a**b" the neighbours are not
        // slashes, so the pair acts as a single star.
        const bool doubled = after - p >= 2;
        if (doubled && (p == start_ || p[-1] == '/') && (after == end_ || *after == '/')) {
            if (after == end_) return true;
            // "**/": none or any number of whole folders.
            const char* rest = after + 1;
            if (run(rest, t, te)) return true;
            for (const char* s = t; s < te; ++s) {
                if (*s == '/' && run(rest, s + 1, te)) return true;
            }
            return false;
        }
        for (const char* s = t;; ++s) {
            if (run(after, s, te)) return true;
            if (s == te || *s == '/') return false;
        }
    }

    static bool named_class(std::string_view name, unsigned char ch) {
        if (name == "alnum") return std::isalnum(ch) != 0;
        if (name == "alpha") return std::isalpha(ch) != 0;
        if (name == "blank") return ch == ' ' || ch == '\t';
        if (name == "cntrl") return std::iscntrl(ch) != 0;
        if (name == "digit") return std::isdigit(ch) != 0;
        if (name == "graph") return std::isgraph(ch) != 0;
        if (name == "lower") return std::islower(ch) != 0;
        if (name == "print") return std::isprint(ch) != 0;
        if (name == "punct") return std::ispunct(ch) != 0;
        if (name == "space") return std::isspace(ch) != 0;
        if (name == "upper") return std::isupper(ch) != 0;
        if (name == "xdigit") return std::isxdigit(ch) != 0;
        return false;
    }

    // Sets *after past the closing "]" when the class is well formed.
    bool bracket(const char* p, char t, const char** after) const {
        const char* q = p + 1;
        bool negate = false;
        if (q < end_ && (*q == '!' || *q == '^')) {
            negate = true;
            ++q;
        }
        bool matched = false;
        bool first = true;
        // The ctype functions need a non-negative value, and ranges above 0x7F must compare as
        // unsigned bytes.
        const auto ch = static_cast<unsigned char>(t);
        while (q < end_) {
            // A "]" in first place is a member, so "[]a]" accepts "]" and "a".
            if (*q == ']' && !first) {
                *after = q + 1;
                return matched != negate;
            }
            first = false;
            if (*q == '[' && q + 1 < end_ && q[1] == ':') {
                const char* close = q + 2;
                while (close + 1 < end_ && !(close[0] == ':' && close[1] == ']')) ++close;
                // Without a closing ":]" the "[" falls through and counts as an ordinary member.
                if (close + 1 < end_) {
                    if (named_class(std::string_view(q + 2, static_cast<std::size_t>(close - q - 2)), ch)) {
                        matched = true;
                    }
                    q = close + 2;
                    continue;
                }
            }
            char lo = *q;
            if (lo == '\\' && q + 1 < end_) lo = *++q;
            ++q;
            char hi = lo;
            // A "-" right before "]" is a plain member: "[a-]" accepts "a" and "-", while "[a-c]"
            // accepts "b".
            if (q + 1 < end_ && *q == '-' && q[1] != ']') {
                hi = q[1];
                if (hi == '\\' && q + 2 < end_) {
                    hi = q[2];
                    ++q;
                }
                q += 2;
            }
            if (ch >= static_cast<unsigned char>(lo) && ch <= static_cast<unsigned char>(hi)) matched = true;
        }
        *after = nullptr;
        return false;
    }

    const char* start_;
    const char* end_;
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
    Matcher m(pattern);
    return m.run(pattern.data(), text.data(), text.data() + text.size());
}

IgnoreFile IgnoreFile::parse(std::string_view text) {
    IgnoreFile file;
    std::size_t pos = 0;
    // The "<=" gives empty text, or text ending in a newline, one last empty line, which is
    // skipped below.
    while (pos <= text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string line(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Trailing blanks go unless the last one is quoted with "\".
        while (!line.empty() && line.back() == ' ') {
            std::size_t slashes = 0;
            for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++slashes;
            if (slashes % 2 == 1) break;
            line.pop_back();
        }
        IgnorePattern pattern;
        std::string_view body = line;
        if (!body.empty() && body[0] == '!') {
            pattern.negated = true;
            body.remove_prefix(1);
        }
        if (!body.empty() && body.back() == '/') {
            pattern.dir_only = true;
            body.remove_suffix(1);
        }
        // Tested after the trailing slash is gone and before the leading one goes: "build/"
        // matches by name at any depth, "/build" only at the top.
        pattern.anchored = body.find('/') != std::string_view::npos;
        if (!body.empty() && body[0] == '/') body.remove_prefix(1);
        if (body.empty()) continue;
        pattern.glob = std::string(body);
        file.patterns_.push_back(std::move(pattern));
    }
    return file;
}

std::optional<bool> IgnoreFile::match(std::string_view relative, std::string_view name, bool is_dir) const {
    // Backwards, so the first hit is the last matching line: after "*.log" and "!keep.log",
    // "keep.log" gives false and "a.log" gives true.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (wildmatch(it->glob, it->anchored ? relative : name)) return !it->negated;
    }
    return std::nullopt;
}

}  // namespace orvanta::services::files
