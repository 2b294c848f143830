#include "utils/workflow_parser.hpp"

#include <cctype>

#include "utils/text.hpp"

namespace orvanta::utils::workflow {
namespace {

constexpr std::string_view kStepsHeader = "## Workflow Steps";
constexpr std::string_view kAgentOpen = "<!-- agent:";
constexpr std::string_view kChatIdOpen = "<!-- chat-id:";
constexpr std::string_view kCommentClose = "-->";


bool starts_with_ascii_ci(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
}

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
        if (rest.empty()) continue;
        for (std::string_view sep : {std::string_view(":"), std::string_view("."), std::string_view(" - ")}) {
            if (rest.starts_with(sep)) {
                const auto after = text::trim(rest.substr(sep.size()));
                if (!after.empty()) return std::string(after);
            }
        }
        const auto loose = text::trim_start(rest);
        if (!loose.empty() && loose[0] != '-' && loose[0] != '.' && loose[0] != ':') return std::string(loose);
    }
    return std::string(raw);
}

PlanStepStatus status_of_marker(char c) {
    switch (c) {
        case '-': return PlanStepStatus::InProgress;
        case '!': return PlanStepStatus::ActionRequired;
        case 'x':
        case 'X': return PlanStepStatus::Completed;
        default: return PlanStepStatus::Todo;
    }
}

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
        if (!variant.empty() && !(variant.size() == 7 && starts_with_ascii_ci(variant, "default"))) {
            id.variant = std::string(variant);
        }
    }
    return id;
}

bool is_chat_id_comment(std::string_view line) {
    const auto t = text::trim(line);
    return t.size() > 12 && t.starts_with(kChatIdOpen) && t.ends_with(kCommentClose);
}

bool is_agent_comment(std::string_view line) {
    const auto t = text::trim(line);
    return t.size() > 10 && t.starts_with(kAgentOpen) && t.ends_with(kCommentClose);
}

std::string chat_id_line(const Uuid& id) { return std::string(kChatIdOpen) + " " + id.to_string() + " -->"; }

}  // namespace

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

std::optional<std::pair<std::string, std::string>> WorkflowParser::parse_step_line(std::string_view line) {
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
    if (rest.size() < 4 || rest[3] != ' ') return std::nullopt;
    const auto raw = text::trim(rest.substr(4));
    std::string title = strip_step_prefix(raw);
    if (title.empty()) return std::nullopt;
    return std::make_pair(std::move(title), std::string(rest.substr(0, 3)));
}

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
        return n == run && text::trim_start(line.substr(n)).starts_with("[");
    }
    if (style == "- [") return line.starts_with("- [");
    return false;
}

std::optional<std::string> WorkflowParser::extract_workflow_name(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        const auto t = text::trim(line);
        if (t.size() >= 2 && t.starts_with("# ")) return std::string(text::trim(t.substr(2)));
    }
    return std::nullopt;
}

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
    plan.workflow_name = extract_workflow_name(lines);
    std::size_t start = 1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (text::trim(lines[i]) == kStepsHeader) {
            start = i + 1;
            break;
        }
    }
    std::optional<std::string> style;
    bool fenced = false;
    bool in_comment = false;
    std::size_t i = start;
    while (i < lines.size()) {
        const auto line = lines[i];
        const auto t = text::trim(line);
        if (is_fence(line)) {
            fenced = !fenced;
            ++i;
            continue;
        }
        if (fenced) {
            ++i;
            continue;
        }
        const auto open = t.find("<!--");
        const auto close = t.find("-->");
        if (open != std::string_view::npos && close != std::string_view::npos) {
            in_comment = in_comment || close < open;
            ++i;
            continue;
        }
        if (open != std::string_view::npos) {
            in_comment = true;
            ++i;
            continue;
        }
        if (close != std::string_view::npos) {
            in_comment = false;
            ++i;
            continue;
        }
        if (in_comment) {
            ++i;
            continue;
        }
        auto step_line = parse_step_line(line);
        if (!step_line || (style && !matches_step_style(line, *style))) {
            ++i;
            continue;
        }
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
        std::size_t body = lines.size();
        if (pos < lines.size()) {
            const auto a = text::trim(lines[pos]);
            // The opening and closing marks cannot overlap, so a matching line is long enough.
            if (a.starts_with(kAgentOpen) && a.ends_with(kCommentClose)) {
                const auto spec = text::trim(a.substr(kAgentOpen.size(), a.size() - kAgentOpen.size() - 3));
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
                            throw WorkflowParseError::invalid_chat_id("Invalid UUID '" + std::string(value) + "': " +
                                                                      reason);
                        }
                        step.chat_id = *id;
                    }
                    body = pos + 1;
                }
            }
        }
        const std::size_t end = find_step_end(lines, body, false, style);
        for (std::size_t k = body; k < end; ++k) {
            const auto part = text::trim(lines[k]);
            if (part.empty()) continue;
            if (!step.description.empty()) step.description += ' ';
            step.description += part;
        }
        step.plan_line_end = end;
        if (!plan.current_step_index && step.status != PlanStepStatus::Completed) {
            plan.current_step_index = plan.steps.size();
        }
        plan.steps.push_back(std::move(step));
        i = end;
        fenced = false;
        in_comment = false;
    }
    return plan;
}

std::string WorkflowParser::update_step_chat_id(std::string_view content, std::string_view step_name,
                                                const Uuid& chat_id) {
    const auto lines = split_lines(content);
    std::string out;
    out.reserve(content.size() + 64);
    bool fenced = false;
    bool pending = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (is_fence(line)) {
            fenced = !fenced;
            out.append(line).push_back('\n');
            continue;
        }
        if (fenced) {
            out.append(line).push_back('\n');
            continue;
        }
        if (auto step = parse_step_line(line)) {
            out.append(line).push_back('\n');
            pending = step->first == step_name;
            if (!pending) continue;
            // An agent comment right under the step stays first, so that the plan
            // reader still finds both comments in their order.
            std::size_t j = i + 1;
            while (j < lines.size() && text::trim(lines[j]).empty()) ++j;
            if (j < lines.size() && is_agent_comment(lines[j])) {
                for (++i; i <= j; ++i) out.append(lines[i]).push_back('\n');
                --i;
            }
            if (i + 1 < lines.size() && is_chat_id_comment(lines[i + 1])) ++i;
            out.append(chat_id_line(chat_id)).push_back('\n');
            continue;
        }
        if (pending && is_chat_id_comment(line)) {
            pending = false;
            continue;
        }
        out.append(line).push_back('\n');
    }
    return out;
}

std::string WorkflowParser::clear_step_chat_id(std::string_view content, std::string_view step_name,
                                               const Uuid& chat_id) {
    const auto lines = split_lines(content);
    const std::string wanted = chat_id_line(chat_id);
    std::string out;
    out.reserve(content.size());
    bool fenced = false;
    bool in_step = false;
    for (const auto line : lines) {
        if (is_fence(line)) fenced = !fenced;
        if (!fenced) {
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
