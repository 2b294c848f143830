#include "utils/rules_matcher.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "utils/blocking.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::utils::rules_matcher {
namespace {

namespace fs = std::filesystem;

// A line of `text` starting at `pos`: [pos, end of line without "\n"), and where the next begins.
struct Line {
    std::string_view body;
    std::size_t next;
};

Line line_at(std::string_view text, std::size_t pos) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return {text.substr(pos), text.size()};
    return {text.substr(pos, nl - pos), nl + 1};
}

bool is_delimiter(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line == "---";
}

struct Split {
    bool has_block = false;
    std::string yaml;
    std::string content;
};

// A block opens with a "---" line at the very start and closes at the next "---" line.
Split split_front_matter(const std::string& text) {
    Split s;
    const Line first = line_at(text, 0);
    if (!is_delimiter(first.body)) {
        s.content = text;
        return s;
    }
    std::size_t pos = first.next;
    while (pos < text.size()) {
        const Line l = line_at(text, pos);
        if (is_delimiter(l.body)) {
            s.has_block = true;
            s.yaml = text.substr(first.next, pos - first.next);
            s.content = text.substr(l.next);
            return s;
        }
        pos = l.next;
    }
    s.content = text;
    return s;
}

std::optional<bool> yaml_bool(const YAML::Node& n) {
    if (!n.IsScalar()) return std::nullopt;
    const std::string& v = n.Scalar();
    if (v == "true" || v == "True" || v == "TRUE") return true;
    if (v == "false" || v == "False" || v == "FALSE") return false;
    return std::nullopt;
}

std::optional<Frontmatter> read_front_matter(const std::string& yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(yaml);
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
    if (!root.IsMap()) return std::nullopt;
    Frontmatter fm;
    try {
        if (const auto d = root["description"]; d && !d.IsNull()) {
            if (!d.IsScalar()) return std::nullopt;
            fm.description = d.Scalar();
        }
        if (const auto a = root["alwaysApply"]; a && !a.IsNull()) {
            const auto b = yaml_bool(a);
            if (!b) return std::nullopt;
            fm.always_apply = *b;
        }
        if (const auto g = root["globs"]; g && !g.IsNull()) {
            if (!g.IsSequence()) return std::nullopt;
            for (const auto& item : g) {
                if (!item.IsScalar()) return std::nullopt;
                fm.globs.push_back(item.Scalar());
            }
        }
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
    return fm;
}

std::string read_file_text(const fs::path& path) {
    std::string data;
    try {
        data = files::read_regular_file(path);
    } catch (const files::NotRegularFile& e) {
        throw RuleFileError(text::from_utf8_lossy(path.native()), e.code(), "not a regular file");
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        throw RuleFileError(text::from_utf8_lossy(path.native()), std::error_code(err, std::generic_category()),
                            std::generic_category().message(err));
    }
    if (!text::is_valid_utf8(data)) {
        throw RuleFileError(text::from_utf8_lossy(path.native()), std::make_error_code(std::errc::illegal_byte_sequence),
                            "stream did not contain valid UTF-8");
    }
    return data;
}

[[noreturn]] void glob_error(std::string_view glob, std::string_view reason) {
    throw GlobError("error parsing glob '" + std::string(glob) + "': " + std::string(reason));
}

void append_literal(std::string& re, char c) {
    // Escape everything that is not a letter, digit or non-ASCII byte.
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80 || c == '_' || c == '/') {
        re += c;
    } else {
        re += '\\';
        re += c;
    }
}

void append_class_char(std::string& re, char c) {
    if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') re += '\\';
    re += c;
}

class GlobParser {
public:
    explicit GlobParser(std::string_view glob) : g_(glob) {}

    std::string parse() {
        std::string re = "^";
        parse_seq(re, false);
        re += '$';
        return re;
    }

private:
    void parse_seq(std::string& re, bool in_alt) {
        while (i_ < g_.size()) {
            const char c = g_[i_];
            if (in_alt && (c == ',' || c == '}')) return;
            switch (c) {
                case '?':
                    re += '.';
                    ++i_;
                    break;
                case '*':
                    parse_star(re);
                    break;
                case '[':
                    parse_class(re);
                    break;
                case '{':
                    if (in_alt) glob_error(g_, "nested alternate groups are not allowed");
                    parse_alternates(re);
                    break;
                case '}':
                    glob_error(g_, "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
                case '\\':
                    if (i_ + 1 >= g_.size()) glob_error(g_, "dangling '\\'");
                    append_literal(re, g_[i_ + 1]);
                    i_ += 2;
                    break;
                default:
                    append_literal(re, c);
                    ++i_;
            }
        }
    }

    void parse_star(std::string& re) {
        const std::size_t start = i_;
        ++i_;
        if (i_ >= g_.size() || g_[i_] != '*') {
            re += ".*";
            return;
        }
        ++i_;
        const bool prev_sep = start == 0 || g_[start - 1] == '/';
        const bool next_end = i_ >= g_.size();
        const bool next_sep = !next_end && g_[i_] == '/';
        if (!prev_sep || (!next_end && !next_sep)) {
            re += ".*";
            return;
        }
        if (re.size() == globstar_end_) {
            // A globstar right after another: the first already matched the folders and
            // took the "/" between them, so this one adds nothing before a "/".
            if (next_end) {
                re += ".*";
            } else {
                ++i_;
            }
            globstar_end_ = re.size();
            return;
        }
        if (start == 0 && next_end) {
            re += ".*";
        } else if (start == 0) {
            // "**/" at the start: any leading folders, or none.
            re += "(?:/?|.*/)";
            ++i_;
            globstar_end_ = re.size();
        } else if (next_end) {
            // "/**" at the end: the "/" is already written; anything below.
            re += ".*";
        } else {
            // "/**/" in the middle: one "/" or any folders between two.
            re.pop_back();
            re += "(?:/|/.*/)";
            ++i_;
            globstar_end_ = re.size();
        }
    }

    void parse_class(std::string& re) {
        const std::size_t open = i_;
        ++i_;
        bool negated = false;
        if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) {
            negated = true;
            ++i_;
        }
        std::string body;
        bool first = true;
        while (true) {
            if (i_ >= g_.size()) {
                i_ = open;
                glob_error(g_, "unclosed character class; missing ']'");
            }
            const char c = g_[i_];
            if (c == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            if (i_ + 2 < g_.size() && g_[i_ + 1] == '-' && g_[i_ + 2] != ']') {
                const char lo = c, hi = g_[i_ + 2];
                if (static_cast<unsigned char>(lo) > static_cast<unsigned char>(hi)) {
                    glob_error(g_, std::string("invalid range; '") + lo + "' > '" + hi + "'");
                }
                append_class_char(body, lo);
                body += '-';
                append_class_char(body, hi);
                i_ += 3;
                continue;
            }
            append_class_char(body, c);
            ++i_;
        }
        re += negated ? "[^" : "[";
        re += body;
        re += ']';
    }

    void parse_alternates(std::string& re) {
        ++i_;
        re += "(?:";
        while (true) {
            parse_seq(re, true);
            if (i_ >= g_.size()) glob_error(g_, "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
            if (g_[i_] == ',') {
                re += '|';
                ++i_;
                continue;
            }
            ++i_;  // '}'
            break;
        }
        re += ')';
    }

    std::string_view g_;
    std::size_t i_ = 0;
    // Where the regex ended after the last globstar that took its trailing "/".
    std::size_t globstar_end_ = std::string::npos;
};

}  // namespace

RuleFileError::RuleFileError(const std::string& path, std::error_code cause, std::string cause_text)
    : std::runtime_error("Failed to read file: " + path), cause_(cause), cause_text_(std::move(cause_text)) {}

ParsedRule parse_rule_text(const std::string& path, const std::string& text) {
    const Split split = split_front_matter(text);
    ParsedRule rule;
    rule.path = path;
    if (split.has_block) {
        if (auto fm = read_front_matter(split.yaml)) {
            rule.globs = std::move(fm->globs);
            rule.description = std::move(fm->description);
            rule.always_apply = fm->always_apply;
            rule.content = split.content;
            return rule;
        }
        logger("utils::rules_parser")->warn("Failed to parse frontmatter structure in {}", path);
    }
    rule.always_apply = true;
    rule.content = split.content;
    return rule;
}

boost::asio::awaitable<ParsedRule> parse_rule_file(fs::path path) {
    const std::string shown = text::from_utf8_lossy(path.native());
    std::string data;
    try {
        // Reference captures only: GCC 12 destroys by-value captures of a closure in a
        // co_await expression twice.
        data = co_await spawn_blocking([&path] { return read_file_text(path); });
    } catch (const RuleFileError&) {
        throw;
    } catch (const std::exception&) {
        throw RuleFileError(shown, std::make_error_code(std::errc::io_error), "background task failed");
    }
    co_return parse_rule_text(shown, data);
}

std::string glob_to_regex(std::string_view glob) { return GlobParser(glob).parse(); }

bool matches_any_glob(const std::vector<std::string>& patterns, const std::vector<std::string>& paths) {
    if (patterns.empty() || paths.empty()) return false;
    RE2::Options opts;
    opts.set_dot_nl(true);
    opts.set_case_sensitive(true);
    opts.set_log_errors(false);
    std::vector<std::unique_ptr<RE2>> compiled;
    compiled.reserve(patterns.size());
    for (const auto& p : patterns) {
        auto re = std::make_unique<RE2>(glob_to_regex(p), opts);
        if (!re->ok()) glob_error(p, re->error());
        compiled.push_back(std::move(re));
    }
    for (const auto& path : paths) {
        for (const auto& re : compiled) {
            if (RE2::FullMatch(path, *re)) return true;
        }
    }
    return false;
}

}  // namespace orvanta::utils::rules_matcher
