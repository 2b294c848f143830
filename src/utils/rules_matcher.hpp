#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvanta::utils::rules_matcher {

/// The YAML front matter of a rule file.
struct Frontmatter {
    std::optional<std::string> description;
    bool always_apply = false;  ///< "alwaysApply"
    std::vector<std::string> globs;
    bool operator==(const Frontmatter&) const = default;
};

/// One rule file as read.
struct ParsedRule {
    std::string path;
    std::vector<std::string> globs;
    std::optional<std::string> description;
    bool always_apply = true;
    std::string content;
    bool operator==(const ParsedRule&) const = default;
};

/// A rule file could not be read: "Failed to read file: <path>", with the I/O cause.
class RuleFileError : public std::runtime_error {
public:
    RuleFileError(const std::string& path, std::error_code cause, std::string cause_text);
    const std::error_code& cause() const { return cause_; }
    const std::string& cause_text() const { return cause_text_; }

private:
    std::error_code cause_;
    std::string cause_text_;
};

/// A glob pattern that does not compile: "error parsing glob '<glob>': <reason>".
class GlobError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a rule file on the blocking pool and splits off its front matter. A front
/// matter that does not fit is logged as a warning and gives an always-applied rule.
/// Throws RuleFileError for a file that cannot be read as UTF-8 text.
boost::asio::awaitable<ParsedRule> parse_rule_file(std::filesystem::path path);

/// The same for text already read (`path` only names it in the result and the warning).
ParsedRule parse_rule_text(const std::string& path, const std::string& text);

/// Whether any path matches any of the globs ("*" and "?" also match "/", "**",
/// classes in brackets, alternatives in braces; case-sensitive). False when either
/// list is empty. Throws GlobError for the first pattern that does not compile.
bool matches_any_glob(const std::vector<std::string>& patterns, const std::vector<std::string>& paths);

/// The anchored regular expression (RE2 syntax) for one glob; throws GlobError.
std::string glob_to_regex(std::string_view glob);

}  // namespace orvanta::utils::rules_matcher
