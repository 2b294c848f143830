/*
 * Turns the agent's output, line by line, into patches that add or replace conversation entries. A
 * line that parses as an event updates the assistant text, a tool entry or a system message; any
 * other line goes through the plain-text processor as an error entry. Entries are addressed by
 * index: each new one takes the next index from the provider, and later changes replace the entry
 * at the index kept for it. Growing text is held back for pacing, so whoever drives the processor
 * must also call show_held when held_due says so, and once with all set at the end.
 */
#include "executors/agents/cursor/normalizer.hpp"

#include "executors/agents/record_lines.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/patch.hpp"
#include "utils/diff.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::cursor {

namespace asio = boost::asio;
namespace L = orvanta::executors::logs;

namespace {

auto log() { return utils::logger("executors::cursor::normalizer"); }

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string relative(std::string_view path, std::string_view worktree) {
    return utils::path::make_path_relative(path, worktree);
}

std::string mcp_tool(const CursorMcpArgs& a) { return a.tool_name.value_or(a.name); }

// Provider "github" with tool "search" gives "mcp:github:search"; without a provider it is
// "mcp:mcp:search".
std::string mcp_label(const CursorMcpArgs& a) {
    return "mcp:" + a.provider_identifier.value_or("mcp") + ":" + mcp_tool(a);
}

// For a started call, optional members that are absent are left out. For a completed call they are
// written as null, so the object then has all four keys.
Json mcp_arguments(const CursorMcpArgs& a, bool completed) {
    Json out = Json::object();
    out["name"] = a.name;
    out["args"] = a.args;
    if (completed || a.provider_identifier)
        out["providerIdentifier"] = a.provider_identifier ? Json(*a.provider_identifier) : Json(nullptr);
    if (completed || a.tool_name) out["toolName"] = a.tool_name ? Json(*a.tool_name) : Json(nullptr);
    return out;
}

bool blank(const std::optional<std::string>& s) { return !s || utils::text::trim(*s).empty(); }

// Without a result, or with one that shell_outcome cannot read, the returned value stays empty.
// When both streams have text they are trimmed and labelled; a single stream is passed on
// unlabelled and untrimmed.
L::CommandRunResult shell_result(const CursorCall<CursorShellArgs>& call) {
    L::CommandRunResult r;
    if (!call.result) return r;
    auto outcome = shell_outcome(*call.result);
    if (!outcome) return r;
    const bool has_out = !blank(outcome->stdout_text);
    const bool has_err = !blank(outcome->stderr_text);
    if (has_out && has_err) {
        r.output = "STDOUT:\n" + std::string(utils::text::trim(*outcome->stdout_text)) + "\n\nSTDERR:\n" +
                   std::string(utils::text::trim(*outcome->stderr_text));
    } else if (has_out) {
        r.output = *outcome->stdout_text;
    } else if (has_err) {
        r.output = *outcome->stderr_text;
    }
    // The exit status stays unset when none was reported, which keeps "unknown" apart from exit
    // code 0.
    if (outcome->exit_code) r.exit_status = L::ExitCode{*outcome->exit_code};
    return r;
}

// A line of the agent's start-up banner: its title line, or text art made only of
// block and box-drawing characters (U+2500 to U+259F) and spaces.
bool banner_line(std::string_view text) {
    const std::string_view t = utils::text::trim(text);
    if (t.empty()) return false;
    if (t.ends_with("Cursor Agent")) return true;
    std::size_t pos = 0;
    // Set once a drawing character has been seen, so a line counts as art only if it holds at
    // least one. One character outside the range, such as a letter, makes the whole line ordinary
    // text.
    bool art = false;
    while (pos < t.size()) {
        const char32_t cp = utils::text::next_code_point(t, pos);
        if (cp == U' ') continue;
        if (cp < 0x2500 || cp > 0x259F) return false;
        art = true;
    }
    return art;
}

}  // namespace

std::string tool_name(const CursorToolCall& call) {
    // The case numbers are positions in the CursorToolCall variant. Reordering or inserting
    // alternatives there would mislabel tools without a compile error, so both must change
    // together.
    switch (call.index()) {
    case 0: return "shell";
    case 1: return "ls";
    case 2: return "glob";
    case 3: return "grep";
    case 4: return "write";
    case 5: return "read";
    case 6: return "edit";
    case 7: return "delete";
    case 8: return "todo";
    case 9: return "mcp";
    default: {
        // An unrecognised call is named after its first member key, or "unknown" if it has none.
        const auto& m = std::get<CursorUnknownCall>(call).members;
        return m.empty() ? std::string("unknown") : m.begin()->first;
    }
    }
}

// Tries the known argument types in turn and falls through to a generic action for the rest. File
// paths are made relative to the worktree for display. Results are not read here, so process_line
// calls this for both the start and the completion of a call and adds the results itself.
std::pair<L::ActionType, std::string> to_action_and_content(const CursorToolCall& call, std::string_view worktree) {
    if (const auto* c = std::get_if<CursorCall<CursorShellArgs>>(&call))
        return {L::CommandRunAction{c->args.command, std::nullopt}, backquoted(c->args.command)};
    if (const auto* c = std::get_if<CursorCall<CursorLsArgs>>(&call)) {
        const std::string rel = relative(c->args.path, worktree);
        // An empty relative path would show as a pair of bare backquotes, so the plain label is
        // used instead.
        return {L::OtherAction{"List directory"}, rel.empty() ? std::string("List directory") : "List directory: " + backquoted(rel)};
    }
    if (const auto* c = std::get_if<CursorCall<CursorGlobArgs>>(&call)) {
        // A missing pattern is shown as "*". If both folders are given, path wins over
        // target_directory.
        const std::string query = c->args.glob_pattern.value_or("*");
        std::string text = "Find files: " + backquoted(query);
        if (c->args.path) text += " in " + backquoted(relative(*c->args.path, worktree));
        else if (c->args.target_directory) text += " in " + backquoted(relative(*c->args.target_directory, worktree));
        return {L::SearchAction{query}, text};
    }
    if (const auto* c = std::get_if<CursorCall<CursorGrepArgs>>(&call))
        return {L::SearchAction{c->args.pattern}, backquoted(c->args.pattern)};
    if (const auto* c = std::get_if<CursorCall<CursorWriteArgs>>(&call)) {
        const std::string rel = relative(c->args.path, worktree);
        return {L::FileEditAction{rel, {}}, backquoted(rel)};
    }
    if (const auto* c = std::get_if<CursorCall<CursorReadArgs>>(&call)) {
        const std::string rel = relative(c->args.path, worktree);
        return {L::FileReadAction{rel}, backquoted(rel)};
    }
    if (const auto* c = std::get_if<CursorCall<CursorEditArgs>>(&call)) {
        const std::string rel = relative(c->args.path, worktree);
        std::vector<L::FileChange> changes;
        // The three edit forms are checked independently, so a call that carries more than one
        // yields one change for each, in this order. With none of them the entry still names the
        // file but has no changes.
        if (c->args.apply_patch) {
            auto hunks = utils::diff::extract_unified_diff_hunks(c->args.apply_patch->patch_content);
            changes.push_back(L::FileEdit{utils::diff::concatenate_diff_hunks(rel, hunks), false});
        }
        if (c->args.str_replace)
            changes.push_back(L::FileEdit{
                utils::diff::create_unified_diff(rel, c->args.str_replace->old_text, c->args.str_replace->new_text), false});
        if (c->args.multi_str_replace) {
            // Each replacement becomes its own hunk, and the hunks are joined under one file
            // header, so several edits of a file show as a single change.
            std::vector<std::string> hunks;
            for (const auto& e : c->args.multi_str_replace->edits)
                hunks.push_back(utils::diff::create_unified_diff_hunk(e.old_text, e.new_text));
            changes.push_back(L::FileEdit{utils::diff::concatenate_diff_hunks(rel, hunks), false});
        }
        return {L::FileEditAction{rel, std::move(changes)}, backquoted(rel)};
    }
    if (const auto* c = std::get_if<CursorCall<CursorDeleteArgs>>(&call)) {
        const std::string rel = relative(c->args.path, worktree);
        return {L::FileEditAction{rel, {}}, backquoted(rel)};
    }
    if (const auto* c = std::get_if<CursorCall<CursorUpdateTodosArgs>>(&call)) {
        std::vector<L::TodoItem> todos;
        // A call without a list gives an empty to-do action.
        if (c->args.todos)
            for (const auto& t : *c->args.todos) todos.push_back(L::TodoItem{t.content, t.status, std::nullopt});
        return {L::TodoManagementAction{std::move(todos), "write"}, "Agent's internal to-do updated"};
    }
    if (const auto* c = std::get_if<CursorCall<CursorMcpArgs>>(&call))
        return {L::ToolAction{mcp_label(c->args), mcp_arguments(c->args, false), std::nullopt}, mcp_tool(c->args)};
    const std::string name = tool_name(call);
    return {L::OtherAction{"Tool: " + name}, name};
}

// The initialisers depend on member order: pacing_ is declared before text_, so its clock is ready
// when the lambda copies it. The lambda must read pacing_ and not the parameter, which has been
// moved from by then. The provider is handed to both the processor and text_, so their entries are
// numbered from the same counter.
CursorLogProcessor::CursorLogProcessor(std::string worktree, L::EntryIndexProvider provider, L::Pacing pacing)
    : worktree_(std::move(worktree)),
      provider_(provider),
      pacing_(std::move(pacing)),
      text_([&] {
          L::PlainTextLogProcessor::Options o;
          o.entry_factory = [](std::string text) { return L::make_entry(L::ErrorMessage{}, std::move(text)); };
          o.flush_idle = std::chrono::seconds(2);
          o.flush_bytes = L::kEntryFlushBytes;
          o.index_provider = provider;
          o.now = pacing_.now;
          return o;
      }()) {}

// Passing true asks for text not yet shown, whatever the pacing says. The reset makes the next
// assistant event open a new entry instead of growing this one.
void CursorLogProcessor::end_assistant(Output& out) {
    if (assistant_ && assistant_->take_due(pacing_.now(), true))
        out.patches.push_back(
            L::ConversationPatch::replace(assistant_->index(), L::make_entry(L::AssistantMessage{}, assistant_->text())));
    assistant_.reset();
}

// Unlike end_assistant, this leaves the assistant's entry open, so later text still grows it.
std::vector<Json> CursorLogProcessor::show_held(bool all) {
    std::vector<Json> out;
    if (assistant_ && assistant_->take_due(pacing_.now(), all))
        out.push_back(
            L::ConversationPatch::replace(assistant_->index(), L::make_entry(L::AssistantMessage{}, assistant_->text())));
    if (auto patch = text_.show_held(all)) out.push_back(std::move(*patch));
    return out;
}

// Combines the two holders, the plain text and the open assistant entry, and gives the earlier
// time, so one timer can serve both.
std::optional<L::Pacing::Clock::time_point> CursorLogProcessor::held_due() const {
    std::optional<L::Pacing::Clock::time_point> at = text_.held_due();
    if (assistant_) at = L::earliest(at, assistant_->due_at());
    return at;
}

void CursorLogProcessor::plain_text(std::string_view line, Output& out) {
    // Escapes go first, because the banner and sign-in checks below compare visible text and a
    // colour code would defeat them.
    std::string text = utils::text::strip_terminal_escapes(line, utils::text::Controls::Drop);
    if (banner_line(text)) return;
    if (utils::text::trim(text).empty()) return;
    // The agent's prompt asks for a key press that a run without a terminal cannot give, so it is
    // replaced by instructions the user can act on. The match is exact.
    if (text == "Press any key to sign in...")
        text = "Please sign in to Cursor CLI using `cursor-agent login` or set the CURSOR_API_KEY environment variable.";
    // The newline marks the end of the line for the processor, which collects lines into entries.
    text.push_back('\n');
    for (auto& p : text_.process(std::move(text))) out.patches.push_back(std::move(p));
}

CursorLogProcessor::Output CursorLogProcessor::process_line(std::string_view line) {
    Output out;
    auto event = parse_cursor_line(line);
    // A plain line returns before the assistant's run is ended, so stray text between two
    // assistant events does not split the answer.
    if (!event) {
        plain_text(line, out);
        return out;
    }
    // The id is reported once, from the first event that carries one; events without it leave the
    // search open.
    if (!session_reported_) {
        if (auto id = extract_session_id(*event)) {
            out.session_id = std::move(*id);
            session_reported_ = true;
        }
    }
    // Must run before the event's own patches are added, so the answer's final text comes ahead of
    // the entry that follows it. This applies to any other parsed event, even one that shows
    // nothing itself.
    if (!std::holds_alternative<cursor_events::Assistant>(*event)) end_assistant(out);
    auto push_add = [&](std::uint64_t index, L::NormalizedEntry entry) {
        out.patches.push_back(L::ConversationPatch::add_normalized_entry(index, std::move(entry)));
    };
    if (const auto* s = std::get_if<cursor_events::System>(&*event)) {
        // Later system events, and those without a model, add no entry.
        if (!model_reported_ && s->model) {
            push_add(provider_.next_index(), L::make_entry(L::SystemMessage{}, "System initialized with model: " + *s->model));
            model_reported_ = true;
        }
    } else if (const auto* a = std::get_if<cursor_events::Assistant>(&*event)) {
        auto text = a->message.concat_text();
        // Returning out rather than a fresh Output keeps a session id picked up above.
        if (!text) return out;
        // One answer is one entry: its text only grows it, and it is sent again at its pace.
        if (assistant_) {
            // No patch is made here. The longer text goes out later as a replace, from show_held
            // when it is due or from end_assistant.
            assistant_->append(*text);
        } else {
            // The first piece is shown at once with an add, which creates the entry that later
            // replaces refer to.
            assistant_.emplace(provider_.next_index(), std::move(*text), pacing_.now());
            push_add(assistant_->index(), L::make_entry(L::AssistantMessage{}, assistant_->text()));
        }
    } else if (const auto* t = std::get_if<cursor_events::ToolCall>(&*event)) {
        const std::string subtype = t->subtype.value_or("");
        if (utils::text::ascii_iequals(subtype, "started")) {
            auto [action, content] = to_action_and_content(t->tool_call, worktree_);
            const std::uint64_t index = provider_.next_index();
            // The index is what ties a completion to its entry. A call without an id is still
            // shown, but can no longer be updated.
            if (t->call_id) calls_[*t->call_id] = index;
            push_add(index, L::make_entry(L::ToolUse{tool_name(t->tool_call), std::move(action), L::ToolStatus::created()},
                                          std::move(content)));
        } else if (utils::text::ascii_iequals(subtype, "completed") && t->call_id) {
            const auto known = calls_.find(*t->call_id);
            // A completion whose start was not seen has no entry to replace, so it is dropped.
            if (known == calls_.end()) return out;
            // Action and text are rebuilt from the completion event, because a replace carries the
            // whole entry and not just the result.
            auto [action, content] = to_action_and_content(t->tool_call, worktree_);
            std::string name = tool_name(t->tool_call);
            if (const auto* shell = std::get_if<CursorCall<CursorShellArgs>>(&t->tool_call)) {
                // Same command as before, now with the output and exit status, which
                // to_action_and_content leaves out.
                action = L::CommandRunAction{shell->args.command, shell_result(*shell)};
            } else if (const auto* mcp = std::get_if<CursorCall<CursorMcpArgs>>(&t->tool_call)) {
                std::optional<L::ToolResult> result;
                // The result stays unset when the call has none or it yields no markdown; the
                // entry is still marked as finished.
                if (mcp->result)
                    if (auto md = mcp_markdown(*mcp->result)) result = L::ToolResult{L::ToolResultValueType::Markdown, Json(*md)};
                // From here on the entry is named by its label, for example "mcp:github:search",
                // where the started entry had just "mcp".
                name = mcp_label(mcp->args);
                action = L::ToolAction{name, mcp_arguments(mcp->args, true), std::move(result)};
            }
            out.patches.push_back(L::ConversationPatch::replace(
                known->second,
                L::make_entry(L::ToolUse{std::move(name), std::move(action), L::ToolStatus::success()}, std::move(content))));
        }
    } else if (std::holds_alternative<cursor_events::Unknown>(*event)) {
        // An event of an unknown kind is shown as its raw line, so new kinds stay visible to the
        // user.
        push_add(provider_.next_index(), L::make_entry(L::SystemMessage{}, std::string(line)));
    }
    return out;
}

void normalize_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, L::Pacing pacing) {
    std::string root = utils::text::from_utf8_lossy(worktree.native());
    // The factory lambda refers to the local root and moves out of it, so it must run at most once
    // and before this function returns.
    normalize_record_lines(ex, std::move(store), log(), "Cursor", std::move(pacing),
                           [&root](const L::EntryIndexProvider& provider, const L::Pacing& pacing) {
                               return CursorLogProcessor(std::move(root), provider, pacing);
                           });
}

// Convenience form that runs on the shared runtime's executor with the default pacing.
void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) {
    normalize_logs(utils::runtime::rt().executor(), std::move(store), worktree);
}

}  // namespace orvanta::executors::cursor
