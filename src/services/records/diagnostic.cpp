/*
 * Renders executor requests, profile ids and action chains as one-line text in the style of Rust's
 * Debug output, with Some(...) and None for optional values. The debug_form overloads build on
 * each other: an action formats its type, the type visits the request it holds, and the request
 * formats its fields. User text passes through debug_quoted, which decodes UTF-8 and escapes
 * whatever would not show.
 */
#include "services/records/diagnostic.hpp"

#include <array>

namespace orvanta::services::records {

namespace ex = executors;

namespace {

// Indexed by the numeric value of BaseCodingAgent, so the order must follow the enum. A new agent
// needs its name here at the same position, or debug_form reads the wrong entry or past the end.
constexpr std::array<std::string_view, 9> kAgentNames = {"ClaudeCode", "Amp",    "Gemini",   "Codex",  "Opencode",
                                                         "Cursor",     "QwenCode", "Copilot", "KivCli"};

/// Characters shown escaped: controls, and the invisible format and separator marks.
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || c == 0x061C || c == 0x180E) return false;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
    if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
    // The mask ignores the lowest bit, so it catches the last two code points of each plane:
    // U+FFFE and U+FFFF, U+1FFFE and U+1FFFF, and so on.
    if ((c & 0xFFFE) == 0xFFFE) return false;                         // noncharacters
    return true;
}

void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kHex[c & 0xF]);
        c >>= 4;
    } while (c != 0);
    out += "\\u{" + digits + "}";
}

/// Decodes one UTF-8 sequence at s[i]; none for a malformed one (i then moves by one).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    char32_t c;
    char32_t min;
    if (b < 0x80) {
        ++i;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        // min is the smallest value that needs this length. The bytes C0 80 decode to 0, below
        // 0x80, and are refused later as an overlong form.
        extra = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // is refused before any read past it.
    if (i + extra >= s.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives
        // 0xE9.
        c = (c << 6) | (cont & 0x3F);
    }
    // Surrogates are refused as well, since they are not characters of their own in UTF-8.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += extra + 1;
    return c;
}

std::string some(const std::string& inner) {
    return "Some(" + inner + ")";
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const auto c = decode_utf8(text, i);
        if (!c) {
            append_hex_escape(out, 0xFFFD);
            continue;
        }
        switch (*c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
            // Copies the original bytes from start up to i, so the character needs no encoding
            // back to UTF-8.
            if (is_printable(*c)) out.append(text.substr(start, i - start));
            else append_hex_escape(out, *c);
        }
    }
    out += "\"";
    return out;
}

std::string debug_form(ex::BaseCodingAgent agent) {
    return std::string(kAgentNames[static_cast<std::size_t>(agent)]);
}

std::string debug_form(const ex::ExecutorProfileId& id) {
    return "ExecutorProfileId { executor: " + debug_form(id.executor) +
           ", variant: " + (id.variant ? some(debug_quoted(*id.variant)) : "None") + " }";
}

std::string debug_form(const std::optional<ex::ExecutorProfileId>& id) {
    return id ? some(debug_form(*id)) : "None";
}

std::string debug_form(ex::ScriptContext context) {
    switch (context) {
    case ex::ScriptContext::SetupScript: return "SetupScript";
    case ex::ScriptContext::CleanupScript: return "CleanupScript";
    case ex::ScriptContext::DevServer: return "DevServer";
    }
    return "SetupScript";
}

std::string debug_form(ex::ScriptRequestLanguage) {
    return "Bash";
}

std::string debug_form(const ex::CodingAgentInitialRequest& r) {
    return "CodingAgentInitialRequest { prompt: " + debug_quoted(r.prompt) +
           ", executor_profile_id: " + debug_form(r.executor_profile_id) + " }";
}

std::string debug_form(const ex::CodingAgentFollowUpRequest& r) {
    return "CodingAgentFollowUpRequest { prompt: " + debug_quoted(r.prompt) + ", session_id: " +
           debug_quoted(r.session_id) + ", executor_profile_id: " + debug_form(r.executor_profile_id) + " }";
}

std::string debug_form(const ex::ScriptRequest& r) {
    return "ScriptRequest { script: " + debug_quoted(r.script) + ", language: " + debug_form(r.language) +
           ", context: " + debug_form(r.context) + " }";
}

std::string debug_form(const ex::TerminalRequest& r) {
    return "TerminalRequest { shell_name: " + debug_quoted(r.shell_name) + " }";
}

// The visit picks the overload for the request held; the result reads like
// ScriptRequest(ScriptRequest { ... }) when kind_name gives that name.
std::string debug_form(const ex::ExecutorActionType& typ) {
    const std::string inner = std::visit([](const auto& step) { return debug_form(step); }, typ);
    return std::string(typ.kind_name()) + "(" + inner + ")";
}

std::string debug_form(const ex::ExecutorAction& action) {
    // Built from the innermost step outwards so that a long chain needs no recursion.
    std::vector<const ex::ExecutorAction*> chain;
    // Only pointers are gathered, so the action passed in must stay unchanged until the text is
    // built.
    for (const ex::ExecutorAction* a = &action; a != nullptr; a = a->next_action.get()) chain.push_back(a);
    std::string tail = "None";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        std::string form = "ExecutorAction { typ: " + debug_form((*it)->typ) + ", next_action: " + tail + " }";
        // Every step but the outermost is wrapped in Some, because it becomes the next_action of
        // the step before it. For A followed by B, B is formatted first with next_action None,
        // then placed as Some(...) inside A, which is returned bare.
        tail = it + 1 == chain.rend() ? std::move(form) : some(form);
    }
    return tail;
}

}  // namespace orvanta::services::records
