/*
 * Reads Markdown workflow texts in two ways and edits them in place. One reader gives a definition
 * made of a name and the text of its steps; the other gives a plan with each step's status, agent,
 * chat id and line range. The editing methods take the text and return a new one: they split it
 * into lines, find a step by title or index, and join the lines again with line feeds. Readers and
 * writers share the rules for step lines, code fences and where the steps begin, so a change to
 * one of these rules affects both sides.
 */
#include "utils/workflow_parser.hpp"

#include <cctype>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "utils/embedded_assets.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::utils::workflow {
namespace {

constexpr std::string_view kStepsHeader = "## Workflow Steps";
constexpr std::string_view kAgentOpen = "<!-- agent:";
constexpr std::string_view kChatIdOpen = "<!-- chat-id:";
constexpr std::string_view kCommentClose = "-->";


bool starts_with_ascii_ci(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && utils::text::ascii_iequals(s.substr(0, p.size()), p);
}

// An opening fence with a language name and a closing fence look the same here, so callers flip a
// flag at each one. Indented fences count too.
bool is_fence(std::string_view line) {
    const auto t = text::trim(line);
    return t.size() >= 3 && t.starts_with("```");
}

// The title after a "Step N:" / "Phase N." style label, or the raw title.
std::string strip_step_prefix(std::string_view raw) {
    for (std::string_view prefix : {std::string_view("step"), std::string_view("phase")}) {
        if (!starts_with_ascii_ci(raw, prefix)) continue;
        std::string_view rest = text::trim_start(raw.substr(prefix.size()));
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        rest.remove_prefix(digits);
        // "Step 3" has nothing but its number, so the label stays as the title.
        if (rest.empty()) continue;
        // `rest` still has its leading space after the digits, which lets " - " match: "Step 2 -
        // Build" gives "Build".
        for (std::string_view sep : {std::string_view(":"), std::string_view("."), std::string_view(" - ")}) {
            if (rest.starts_with(sep)) {
                const auto after = text::trim(rest.substr(sep.size()));
                if (!after.empty()) return std::string(after);
            }
        }
        // A label without a separator is accepted, as in "Step 4 Deploy", which gives "Deploy". A
        // leading '-', '.' or ':' is not, so "Step-by-step" and "Step 1:" keep their whole text.
        const auto loose = text::trim_start(rest);
        if (!loose.empty() && loose[0] != '-' && loose[0] != '.' && loose[0] != ':') return std::string(loose);
    }
    return std::string(raw);
}

// parse_step_line lets through just these markers and a space, so the default case stands for "[
// ]".
PlanStepStatus status_of_marker(char c) {
    switch (c) {
        case '-': return PlanStepStatus::InProgress;
        case '!': return PlanStepStatus::ActionRequired;
        case 'x':
        case 'X': return PlanStepStatus::Completed;
        default: return PlanStepStatus::Todo;
    }
}

// Splits at each colon: "A" has one part, "A:B" has two, and "A:B:C" has three and is refused. The
// caller passes a trimmed, non-empty text.
ExecutorProfileId read_agent_spec(std::string_view spec) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto colon = spec.find(':', start);
        parts.push_back(spec.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() > 2) {
        throw WorkflowParseError::invalid_input("Invalid agent format '" + std::string(spec) +
                                                "': expected EXECUTOR or EXECUTOR:VARIANT");
    }
    ExecutorProfileId id;
    id.executor = std::string(parts[0]);
    if (parts.size() == 2) {
        const auto variant = text::trim(parts[1]);
        // An empty variant and "default" in any letter case both mean no variant, so "A:",
        // "A:Default" and "A" read the same. The length test turns the prefix match into a match
        // of the whole word.
        if (!variant.empty() && !(variant.size() == 7 && starts_with_ascii_ci(variant, "default"))) {
            id.variant = std::string(variant);
        }
    }
    return id;
}

// Looks at the two marks but not at the value between them, so update_step_chat_id can replace a
// comment whose id parse_plan would refuse.
bool is_chat_id_comment(std::string_view line) {
    const auto t = text::trim(line);
    return t.size() > 12 && t.starts_with(kChatIdOpen) && t.ends_with(kCommentClose);
}

bool is_agent_comment(std::string_view line) {
    const auto t = text::trim(line);
    return t.size() > 10 && t.starts_with(kAgentOpen) && t.ends_with(kCommentClose);
}

// clear_step_chat_id compares whole lines with this text, so a change in its spacing would stop it
// from finding comments already written.
std::string chat_id_line(const Uuid& id) { return std::string(kChatIdOpen) + " " + id.to_string() + " -->"; }

// Must give a text that read_agent_spec can read back. A variant with a colon would come back as a
// third part, which is why the caller checks the variant first.
std::string agent_line(const ExecutorProfileId& id) {
    std::string spec = id.executor;
    if (id.variant) spec += ":" + *id.variant;
    return std::string(kAgentOpen) + " " + spec + " -->";
}

// Every line followed by one line feed.
std::string rebuild(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < lines.size(); ++i) out.append(lines[i]).push_back('\n');
    return out;
}

std::size_t header_line_of(const std::vector<std::string_view>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (text::trim(lines[i]) == kStepsHeader) return i;
    }
    return 0;
}

// The line where the plan's steps begin: after the steps header, or after the
// title line when there is none. Fences are counted from here by the reader and by
// every writer alike, so a fence line above the steps never hides one of them.
std::size_t steps_begin(const std::vector<std::string_view>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (text::trim(lines[i]) == kStepsHeader) return i + 1;
    }
    return 1;
}

// Needed beside header_line_of, whose 0 may mean a header on the first line or none at all.
bool has_header(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        if (text::trim(line) == kStepsHeader) return true;
    }
    return false;
}

// The comment rule of the plan reader: true when the line is passed over as a
// comment line (or lies inside a comment).
bool skip_comment_line(std::string_view t, bool& in_comment) {
    const auto open = t.find("<!--");
    const auto close = t.find("-->");
    if (open != std::string_view::npos && close != std::string_view::npos) {
        // A comment complete on its own line leaves the state as it was, while a line such as "-->
        // text <!--" closes one comment and leaves the next open.
        in_comment = in_comment || close < open;
        return true;
    }
    if (open != std::string_view::npos) {
        in_comment = true;
        return true;
    }
    if (close != std::string_view::npos) {
        in_comment = false;
        return true;
    }
    return in_comment;
}

// One pass over the plan for every step titled `step_name`: its comment of one
// kind (the next line, or the first later one in the step) is dropped, and
// `replacement`, when given, is written under the step line — after an agent
// comment standing there when `after_agent` is set, so that the reader still
// finds both comments in their order. Every line is written back with a line feed.
std::string rewrite_step_comment(std::string_view content, std::string_view step_name,
                                 bool (*is_kind)(std::string_view), const std::optional<std::string>& replacement,
                                 bool after_agent) {
    const auto lines = WorkflowParser::split_lines(content);
    std::string out;
    out.reserve(content.size() + 64);
    bool fenced = false;
    // Set while inside a step with the wanted title whose old comment may still follow. Each step
    // line sets it afresh, so the search does not run on into a step with another title.
    bool pending = false;
    const std::size_t begin = steps_begin(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (i < begin) {
            out.append(line).push_back('\n');
            continue;
        }
        // Fences are followed so that a step line or comment shown as sample text in a code block
        // is copied and not acted on.
        if (is_fence(line)) {
            fenced = !fenced;
            out.append(line).push_back('\n');
            continue;
        }
        if (fenced) {
            out.append(line).push_back('\n');
            continue;
        }
        if (auto step = WorkflowParser::parse_step_line(line)) {
            out.append(line).push_back('\n');
            pending = step->first == step_name;
            if (!pending) continue;
            if (after_agent) {
                std::size_t j = i + 1;
                while (j < lines.size() && text::trim(lines[j]).empty()) ++j;
                if (j < lines.size() && is_agent_comment(lines[j])) {
                    for (++i; i <= j; ++i) out.append(lines[i]).push_back('\n');
                    --i;
                }
            }
            // Drops an old comment directly below. One that stands further down, after a blank
            // line for example, is dropped by the `pending` test at the end of the loop.
            if (i + 1 < lines.size() && is_kind(lines[i + 1])) ++i;
            if (replacement) out.append(*replacement).push_back('\n');
            continue;
        }
        // Clearing the flag lets this branch drop one comment per step; later ones of the same
        // kind are copied.
        if (pending && is_kind(line)) {
            pending = false;
            continue;
        }
        out.append(line).push_back('\n');
    }
    return out;
}

// Each name must end in a three-character extension, because load_default_workflows cuts that many
// characters to form the id. The order here is the order of the result.
constexpr std::string_view kDefaultWorkflowFiles[] = {"auto-workflow.md", "feature-development.md", "fix-bug.md",
                                                      "spec-and-build.md"};

}  // namespace

// These factories tie each kind to its message prefix, so the wording is kept in one place and
// callers pass just the detail.
WorkflowParseError WorkflowParseError::missing_workflow_name() {
    return WorkflowParseError(Kind::MissingWorkflowName, "Missing workflow name (h1 header)");
}
WorkflowParseError WorkflowParseError::invalid_step(std::string_view message) {
    return WorkflowParseError(Kind::InvalidStep, "Invalid step definition: " + std::string(message));
}
WorkflowParseError WorkflowParseError::invalid_input(std::string_view message) {
    return WorkflowParseError(Kind::InvalidInput, "Invalid input: " + std::string(message));
}
WorkflowParseError WorkflowParseError::invalid_chat_id(std::string_view message) {
    return WorkflowParseError(Kind::InvalidChatId, "Invalid chat ID UUID format: " + std::string(message));
}
WorkflowParseError WorkflowParseError::io(std::string_view message) {
    return WorkflowParseError(Kind::Io, "IO error: " + std::string(message));
}

// The lines are views into `content`, which must outlive them. A final line feed adds no empty
// line: "a\r\n\nb\n" gives "a", "" and "b". Empty content gives no lines at all, so callers cannot
// count on a first line.
std::vector<std::string_view> WorkflowParser::split_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const auto nl = content.find('\n', pos);
        std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// Gives the title without its label and the three-character marker: "### [x] Step 2: Build" gives
// "Build" and "[x]". Methods that look a step up by name compare with this shortened title, so
// they must be given "Build" and not the whole heading.
std::optional<std::pair<std::string, std::string>> WorkflowParser::parse_step_line(std::string_view line) {
    // An indented checkbox is not a step, so nested lists can stand in a step's text without
    // splitting it.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return std::nullopt;
    std::string_view rest;
    if (line[0] == '#') {
        std::size_t n = 0;
        while (n < line.size() && line[n] == '#') ++n;
        rest = text::trim_start(line.substr(n));
    } else if (line.starts_with("- ")) {
        rest = text::trim_start(line.substr(2));
    } else {
        return std::nullopt;
    }
    if (rest.size() < 3 || rest[0] != '[' || rest[2] != ']') return std::nullopt;
    const char c = rest[1];
    if (c != ' ' && c != '-' && c != '!' && c != 'x' && c != 'X') return std::nullopt;
    // The space after the bracket keeps a Markdown link such as "[x](page)" from being read as a
    // step.
    if (rest.size() < 4 || rest[3] != ' ') return std::nullopt;
    const auto raw = text::trim(rest.substr(4));
    std::string title = strip_step_prefix(raw);
    if (title.empty()) return std::nullopt;
    return std::make_pair(std::move(title), std::string(rest.substr(0, 3)));
}

// The style is the run of hashes plus " [", or "- [" for a list: "### [ ] A" gives "### [".
// Readers take it from the first step and hold the later ones to it.
std::optional<std::string> WorkflowParser::step_style(std::string_view line) {
    if (!line.empty() && line[0] == '#') {
        std::size_t n = 0;
        while (n < line.size() && line[n] == '#') ++n;
        if (text::trim_start(line.substr(n)).starts_with("[")) return std::string(n, '#') + " [";
        return std::nullopt;
    }
    if (line.starts_with("- [")) return std::string("- [");
    return std::nullopt;
}

bool WorkflowParser::matches_step_style(std::string_view line, std::string_view style) {
    if (style.empty()) return false;
    if (style[0] == '#') {
        std::size_t run = 0;
        while (run < style.size() && style[run] == '#') ++run;
        std::size_t n = 0;
        while (n < line.size() && line[n] == '#') ++n;
        // The number of hashes must be equal, so under the style "### [" a line "#### [ ] Detail"
        // belongs to the step's text and starts no step of its own.
        return n == run && text::trim_start(line.substr(n)).starts_with("[");
    }
    if (style == "- [") return line.starts_with("- [");
    return false;
}

std::optional<std::string> WorkflowParser::extract_workflow_name(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        const auto t = text::trim(line);
        // Trimming comes first, so a bare "# " shrinks to "#" and is passed over; a name that is
        // found is never empty.
        if (t.size() >= 2 && t.starts_with("# ")) return std::string(text::trim(t.substr(2)));
    }
    return std::nullopt;
}

// Gives the line after the step's last one, or the line count when nothing ends the step. `from`
// must lie outside a fence, since counting starts afresh there. Without a style, a step line of
// either form ends the step.
std::size_t WorkflowParser::find_step_end(const std::vector<std::string_view>& lines, std::size_t from,
                                          bool editor_mode, const std::optional<std::string>& style) {
    bool fenced = false;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (is_fence(lines[i])) {
            fenced = !fenced;
            continue;
        }
        if (fenced) continue;
        if (is_step_line(lines[i]) && (!style || matches_step_style(lines[i], *style))) return i;
        // For edits, another second-level heading ends the step too, so notes that follow the last
        // step are not deleted with it and a new step goes in above them.
        if (editor_mode) {
            const auto t = text::trim(lines[i]);
            if (t.starts_with("## ") && t != kStepsHeader) return i;
        }
    }
    return lines.size();
}

Plan WorkflowParser::parse_plan(std::string_view content) {
    const auto lines = split_lines(content);
    Plan plan;
    // A plan may have no title; parse() refuses such a text.
    plan.workflow_name = extract_workflow_name(lines);
    const std::size_t start = steps_begin(lines);
    std::optional<std::string> style;
    bool fenced = false;
    bool in_comment = false;
    std::size_t i = start;
    while (i < lines.size()) {
        const auto line = lines[i];
        const auto t = text::trim(line);
        // Fences are tested before comments, so comment marks inside a code block do not change
        // the comment state.
        if (is_fence(line)) {
            fenced = !fenced;
            ++i;
            continue;
        }
        if (fenced) {
            ++i;
            continue;
        }
        if (skip_comment_line(t, in_comment)) {
            ++i;
            continue;
        }
        auto step_line = parse_step_line(line);
        if (!step_line || (style && !matches_step_style(line, *style))) {
            ++i;
            continue;
        }
        // The first step found sets the style for the whole plan.
        if (!style) style = step_style(line);

        PlanStep step;
        step.name = std::move(step_line->first);
        step.status = status_of_marker(step_line->second[1]);
        step.plan_line_start = i;

        auto next_non_blank = [&](std::size_t from) {
            while (from < lines.size() && text::trim(lines[from]).empty()) ++from;
            return from;
        };
        std::size_t pos = next_non_blank(i + 1);
        // Stays at the end of the text when nothing but blank lines follows the step line, which
        // leaves the description empty.
        std::size_t body = lines.size();
        if (pos < lines.size()) {
            const auto a = text::trim(lines[pos]);
            // The opening and closing marks cannot overlap, so a matching line is long enough.
            if (a.starts_with(kAgentOpen) && a.ends_with(kCommentClose)) {
                // Cuts out what stands between the marks; 3 is the length of the closing one.
                // "<!-- agent: X:Y -->" has 19 characters, so 19 - 11 - 3 = 5 are taken, and " X:Y
                // " is trimmed to "X:Y".
                const auto spec = text::trim(a.substr(kAgentOpen.size(), a.size() - kAgentOpen.size() - 3));
                // A comment without a value sets no profile, but it is still used up and stays out
                // of the description.
                if (!spec.empty()) step.executor_profile_id = read_agent_spec(spec);
                pos = next_non_blank(pos + 1);
            }
            body = pos;
            if (pos < lines.size()) {
                const auto c = text::trim(lines[pos]);
                if (c.starts_with(kChatIdOpen) && c.ends_with(kCommentClose)) {
                    const auto value = text::trim(c.substr(kChatIdOpen.size(), c.size() - kChatIdOpen.size() - 3));
                    if (!value.empty()) {
                        std::string reason;
                        auto id = Uuid::parse(value, reason);
                        if (!id) {
                            // One unreadable chat id refuses the whole plan, not just its step.
                            throw WorkflowParseError::invalid_chat_id("Invalid UUID '" + std::string(value) + "': " +
                                                                      reason);
                        }
                        step.chat_id = *id;
                    }
                    body = pos + 1;
                }
            }
        }
        // Not in editor mode, so a plain second-level heading and what follows it are still part
        // of the description.
        const std::size_t end = find_step_end(lines, body, false, style);
        for (std::size_t k = body; k < end; ++k) {
            const auto part = text::trim(lines[k]);
            if (part.empty()) continue;
            // Line structure is given up here: "a", an empty line and " b " become "a b".
            if (!step.description.empty()) step.description += ' ';
            step.description += part;
        }
        // The end is exclusive: it is the line of the next step, or the line count after the last
        // one.
        step.plan_line_end = end;
        if (!plan.current_step_index && step.status != PlanStepStatus::Completed) {
            // Set before the step is added, so the size is this step's own index. When all steps
            // are completed, the index stays unset.
            plan.current_step_index = plan.steps.size();
        }
        plan.steps.push_back(std::move(step));
        // Goes straight to the next step line. find_step_end has already followed the fences of
        // the body and stops at a step line only outside them.
        i = end;
        fenced = false;
        in_comment = false;
    }
    return plan;
}

// Writes the chat id into every step with this title. Where titles repeat, update_step_chat_id_at
// picks a single step by its index.
std::string WorkflowParser::update_step_chat_id(std::string_view content, std::string_view step_name,
                                                const Uuid& chat_id) {
    return rewrite_step_comment(content, step_name, is_chat_id_comment, chat_id_line(chat_id), true);
}

WorkflowDefinition WorkflowParser::parse(std::string_view content, std::string id) {
    const auto lines = split_lines(content);
    auto name = extract_workflow_name(lines);
    if (!name) throw WorkflowParseError::missing_workflow_name();

    WorkflowDefinition def;
    def.id = std::move(id);
    def.name = std::move(*name);

    bool in_steps = false;
    bool fenced = false;
    bool in_comment = false;
    std::optional<std::string> style;
    std::optional<std::string> open;
    std::vector<std::string_view> buffer;
    // Does nothing when no step is open, so it can be called at each possible end. Line feeds are
    // kept between the lines, unlike in parse_plan, so code blocks keep their shape.
    auto close_step = [&] {
        if (!open) return;
        std::string joined;
        for (std::size_t k = 0; k < buffer.size(); ++k) {
            if (k) joined.push_back('\n');
            joined.append(buffer[k]);
        }
        def.steps.push_back(WorkflowStepDefinition{std::move(*open), std::string(text::trim(joined))});
        open.reset();
        buffer.clear();
    };

    for (const auto line : lines) {
        const auto t = text::trim(line);
        if (t == kStepsHeader) {
            in_steps = true;
            continue;
        }
        if (!in_steps) {
            // Before the header a step line starts the steps.
            if (!is_step_line(line)) continue;
            // There is no `continue` after this: the same line must go on to the step test below,
            // which opens the step.
            style = step_style(line);
            in_steps = true;
        }
        if (is_fence(line)) {
            fenced = !fenced;
            // Fence lines stay in the step's text, as the code block would otherwise lose its
            // bounds.
            if (open) buffer.push_back(line);
            continue;
        }
        if (fenced) {
            if (open) {
                if (t.starts_with("---")) {
                    close_step();
                } else {
                    buffer.push_back(line);
                }
            }
            continue;
        }
        const bool opens = t.find("<!--") != std::string_view::npos;
        const bool closes = t.find("-->") != std::string_view::npos;
        // A comment on a single line, such as an agent or chat id comment, does not reach the
        // step's text.
        if (opens && closes) continue;
        if (opens) {
            in_comment = true;
            continue;
        }
        if (closes) {
            in_comment = false;
            continue;
        }
        // A step line inside a comment that spans several lines does not open a step.
        if (!in_comment) {
            if (auto step = parse_step_line(line); step && (!style || matches_step_style(line, *style))) {
                if (!style) style = step_style(line);
                // The step before must be stored first, because the next line overwrites its
                // title.
                close_step();
                open = std::move(step->first);
                continue;
            }
        }
        // Text before the first step, or after a "---" that closed one, is dropped.
        if (!open) continue;
        if (t.size() >= 3) {
            // Another second-level heading ends the reading for good. Steps written as "## [ ]"
            // are not caught by this, as they were taken above.
            if (t.starts_with("## ") && t != kStepsHeader) break;
            if (t.starts_with("---")) {
                close_step();
                continue;
            }
        }
        buffer.push_back(line);
    }
    // The last step has no step line after it to close it, so it is stored here.
    close_step();
    return def;
}

// Turns each kind of read failure into an Io error, so callers have one exception type to handle.
// The message does not name the path.
std::string WorkflowParser::read_file_text(const std::filesystem::path& path) {
    std::string content;
    try {
        content = files::read_regular_file(path);
    } catch (const files::NotRegularFile&) {
        throw WorkflowParseError::io("not a regular file");
    } catch (const std::system_error& e) {
        throw WorkflowParseError::io(std::strerror(e.code().value()));
    }
    if (!text::is_valid_utf8(content)) throw WorkflowParseError::io("stream did not contain valid UTF-8");
    return content;
}

WorkflowDefinition WorkflowParser::parse_file(const std::filesystem::path& path) {
    const std::string content = read_file_text(path);
    // The file name without its extension becomes the id: "fix-bug.md" gives "fix-bug".
    std::string stem = path.stem().string();
    if (!text::is_valid_utf8(stem)) stem = "unknown";
    return parse(content, std::move(stem));
}

std::vector<WorkflowDefinition> WorkflowParser::load_default_workflows() {
    const auto log = logger("utils::workflow::workflow_parser");
    std::vector<WorkflowDefinition> out;
    for (const auto file : kDefaultWorkflowFiles) {
        const auto bytes = assets::WorkflowAssets::get(file);
        if (!bytes) continue;
        // Text that is not UTF-8 stops the whole load, while a workflow that fails to parse is
        // logged below and the others still load.
        if (!text::is_valid_utf8(*bytes)) throw WorkflowParseError::io("Invalid UTF-8 in workflow file");
        // "fix-bug.md" has 10 characters, so 7 are kept and the id is "default-fix-bug".
        std::string id = "default-" + std::string(file.substr(0, file.size() - 3));
        std::optional<WorkflowDefinition> def;
        std::optional<std::string> failure;
        try {
            def = parse(*bytes, id);
        } catch (const WorkflowParseError& e) {
            failure = e.what();
        }
        if (failure) {
            log->error("Failed to parse workflow file '{}': {}", file, *failure);
            continue;
        }
        log->info("Successfully loaded workflow '{}' ({})", def->name, def->id);
        out.push_back(std::move(*def));
    }
    if (out.empty()) {
        log->warn("No default workflows found");
    } else {
        log->info("Loaded {} default workflow(s)", out.size());
    }
    return out;
}

std::string WorkflowParser::update_step_chat_id_at(std::string_view content, std::size_t step_index,
                                                   const Uuid& chat_id) {
    const auto lines = split_lines(content);
    const auto plan = parse_plan(content);
    // An index out of range is no error here: the text comes back with no chat id added, though
    // with its line endings made uniform. delete_step throws instead.
    if (step_index >= plan.steps.size()) return rebuild(lines, 0, lines.size());
    const auto& step = plan.steps[step_index];
    // parse_plan sets both line numbers on each step it stores, and they fit `lines` because both
    // come from the same content.
    const std::size_t start = *step.plan_line_start;
    const std::size_t end = *step.plan_line_end;

    std::string out = rebuild(lines, 0, start + 1);
    std::size_t i = start + 1;
    // The reader takes the agent comment first, so the chat id goes after it.
    std::size_t j = i;
    while (j < end && text::trim(lines[j]).empty()) ++j;
    if (j < end && is_agent_comment(lines[j])) {
        out += rebuild(lines, i, j + 1);
        i = j + 1;
    }
    out.append(chat_id_line(chat_id)).push_back('\n');
    bool fenced = false;
    for (; i < end; ++i) {
        if (is_fence(lines[i])) fenced = !fenced;
        // Drops the old chat ids in this step, wherever they stand outside a fence, so that the
        // one just written is the only one left to read.
        if (!fenced && is_chat_id_comment(lines[i])) continue;
        out.append(lines[i]).push_back('\n');
    }
    out += rebuild(lines, end, lines.size());
    return out;
}

// A colon would be read back as a third part of the agent text, and a line break would cut the
// comment in two. An empty variant passes.
bool WorkflowParser::is_plan_variant(std::string_view variant) {
    return variant.find_first_of("\r\n:") == std::string_view::npos;
}

std::string WorkflowParser::update_step_executor_profile_id(std::string_view content, std::string_view step_name,
                                                            const std::optional<ExecutorProfileId>& profile) {
    std::optional<std::string> line;
    if (profile) {
        // A line break would let the variant write comments of its own into the plan.
        if (profile->variant && !is_plan_variant(*profile->variant)) {
            throw WorkflowParseError::invalid_input("Invalid agent variant: it must be one line without ':'");
        }
        line = agent_line(*profile);
    }
    // Without a profile the agent comment is just removed. A new one goes directly under the step
    // line, above any chat id, because parse_plan looks for the agent first.
    return rewrite_step_comment(content, step_name, is_agent_comment, line, false);
}

std::vector<StepRange> WorkflowParser::find_step_ranges(const std::vector<std::string_view>& lines,
                                                        std::size_t header_line) {
    std::vector<StepRange> ranges;
    bool fenced = false;
    bool in_comment = false;
    std::optional<std::string> style;
    for (std::size_t i = header_line + 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (is_fence(line)) {
            fenced = !fenced;
            continue;
        }
        if (fenced) continue;
        if (skip_comment_line(text::trim(line), in_comment)) continue;
        if (!is_step_line(line) || (style && !matches_step_style(line, *style))) continue;
        if (!style) style = step_style(line);
        // The scan then goes on through the step's body line by line and meets the body's fences
        // itself, so it carries on from a clean state.
        ranges.push_back(StepRange{i, find_step_end(lines, i + 1, true, style)});
        fenced = false;
        in_comment = false;
    }
    return ranges;
}

std::string WorkflowParser::append_step(std::string_view content, std::string_view title,
                                        const std::optional<std::string>& description) {
    // A line break in the title would add lines of its own to the plan, and these could be read as
    // steps or comments.
    if (title.find('\n') != std::string_view::npos || title.find('\r') != std::string_view::npos) {
        throw WorkflowParseError::invalid_input("Step title cannot contain newlines");
    }
    const auto lines = split_lines(content);
    const auto ranges = find_step_ranges(lines, header_line_of(lines));

    std::string heading = "### [ ] Step: " + std::string(title);
    if (!ranges.empty()) {
        // The new step copies the style of the first one, as the readers would otherwise pass it
        // over. For "#### [" the first character that is not a hash is at 4, which gives "#### [ ]
        // Step: " and the title.
        if (const auto style = step_style(lines[ranges.front().start])) {
            if (style->starts_with("-")) {
                heading = "- [ ] " + std::string(title);
            } else {
                const auto run = style->find_first_not_of('#');
                heading = style->substr(0, run) + " [ ] Step: " + std::string(title);
            }
        }
    }
    std::string block = "\n" + heading + "\n";
    if (description) {
        const auto d = text::trim(*description);
        if (!d.empty()) block += "\n" + std::string(d) + "\n";
    }

    if (!ranges.empty()) {
        // The last step's range ends before a following second-level heading, so the new step
        // joins the others and does not land after the notes.
        const std::size_t after = ranges.back().end;
        return rebuild(lines, 0, after) + block + rebuild(lines, after, lines.size());
    }
    // Without steps the text is kept as it is and added to at the end. The line feed comes first,
    // so the header or heading starts on a line of its own.
    std::string out(content);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    if (!has_header(lines)) out += "\n" + std::string(kStepsHeader) + "\n";
    out += block;
    return out;
}

std::string WorkflowParser::delete_step(std::string_view content, std::size_t step_index) {
    const auto lines = split_lines(content);
    const auto ranges = find_step_ranges(lines, header_line_of(lines));
    // Refused with an error, as an index that is out of date would otherwise seem to have deleted
    // something.
    if (step_index >= ranges.size()) {
        throw WorkflowParseError::invalid_step(
            fmt::format("Step index {} out of bounds (total steps: {})", step_index, ranges.size()));
    }
    const auto range = ranges[step_index];
    return rebuild(lines, 0, range.start) + rebuild(lines, range.end, lines.size());
}

// Removes the comment only when it holds this very chat id, so a step that has meanwhile been
// given another one keeps it. Fenced lines are copied untouched.
std::string WorkflowParser::clear_step_chat_id(std::string_view content, std::string_view step_name,
                                               const Uuid& chat_id) {
    const auto lines = split_lines(content);
    const std::string wanted = chat_id_line(chat_id);
    std::string out;
    out.reserve(content.size());
    bool fenced = false;
    bool in_step = false;
    const std::size_t begin = steps_begin(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (i >= begin && is_fence(line)) fenced = !fenced;
        if (i >= begin && !fenced) {
            if (auto step = parse_step_line(line)) {
                in_step = step->first == step_name;
            } else if (in_step && text::trim(line) == wanted) {
                continue;
            }
        }
        out.append(line).push_back('\n');
    }
    return out;
}

// A plan without steps counts as completed, so callers that mean "work was done" must check for
// steps themselves.
bool all_steps_completed(const Plan& plan) {
    for (const auto& s : plan.steps) {
        if (s.status != PlanStepStatus::Completed) return false;
    }
    return true;
}

std::size_t count_action_required_steps(const Plan& plan) {
    std::size_t n = 0;
    for (const auto& s : plan.steps) n += s.status == PlanStepStatus::ActionRequired ? 1 : 0;
    return n;
}

}  // namespace orvanta::utils::workflow
