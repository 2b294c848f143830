/*
 * Builds the conversation from OpenCode's two output streams, with one task for each and a common
 * entry counter. The standard output task takes the share lines alone: messages supply roles, and
 * parts supply text segments or tool calls. A segment gets its entry once its role is known and is
 * not the user's; after that its growth is held back and sent as replaces at the set pace. The
 * standard error task shows errors and alerts, and keeps other lines in case the run ends without
 * a share event, which it learns from a flag the first task sets.
 */
#include "executors/agents/opencode/normalizer.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "executors/agents/opencode/records.hpp"
#include "executors/logs/output_lines.hpp"
#include "executors/logs/json_fields.hpp"
#include "executors/logs/patch.hpp"
#include "executors/logs/plain_text_processor.hpp"
#include "executors/logs/stderr_processor.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::opencode {

namespace asio = boost::asio;
namespace L = logs;
namespace f = logs::fields;

namespace {

std::string grave(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string or_empty(const std::optional<std::string>& s) { return s.value_or(std::string()); }

// The first entry under a key takes a new index and later ones reuse it: a call seen as running
// and then as completed gives an add at, say, 5 and a replace at 5.
Json upsert_patch(std::map<std::string, std::uint64_t>& table, const std::string& key, L::NormalizedEntry entry,
                  const L::EntryIndexProvider& provider) {
    if (auto it = table.find(key); it != table.end()) return L::ConversationPatch::replace(it->second, std::move(entry));
    const std::uint64_t index = provider.next_index();
    table.emplace(key, index);
    return L::ConversationPatch::add_normalized_entry(index, std::move(entry));
}

}  // namespace

ShareEventProcessor::Output ShareEventProcessor::process(std::string_view text, const L::EntryIndexProvider& provider) {
    Output out;
    ShareSyncEnvelope envelope;
    try {
        envelope = read_envelope(text);
    } catch (const utils::json::DecodeError&) {
        return out;
    }
    // Only the first readable envelope reports its session, whatever kind of key it has; later
    // ones leave the field empty.
    if (!session_pushed_) {
        session_pushed_ = true;
        out.session_id = envelope.session_id;
    }
    // The content is decoded separately from the envelope, so a session id found above is still
    // returned when the content cannot be read.
    try {
        switch (classify_key(envelope.key)) {
        case ShareKeyKind::Message: on_message(envelope.session_id, envelope.content, provider, out); break;
        case ShareKeyKind::Part: on_part(envelope.session_id, envelope.content, provider, out); break;
        case ShareKeyKind::Other: break;
        }
    } catch (const utils::json::DecodeError&) {
        // An unreadable message or part adds nothing.
    }
    return out;
}

// The key of the message's current segment. For session "s" and message "m" it is "s:m#0" until
// text follows a tool call, then "s:m#1".
std::string ShareEventProcessor::segment_key(const std::string& message_key) {
    std::uint64_t number = 0;
    if (auto it = segment_numbers_.find(message_key); it != segment_numbers_.end()) number = it->second;
    return message_key + "#" + std::to_string(number);
}

void ShareEventProcessor::on_message(const std::string& session_id, const Json& content,
                                     const L::EntryIndexProvider& provider, Output& out) {
    const MessageMeta meta = read_message(content);
    // Without a role there is nothing to record, and a role learned earlier stays in place.
    if (!meta.role) return;
    roles_.insert_or_assign(meta.id, *meta.role);
    const std::string sk = segment_key(session_id + ":" + meta.id);
    // Parts can arrive before the message that gives their role. Their text has been gathering in
    // the segment, and this is where it is first shown.
    if (auto it = segments_.find(sk); it != segments_.end() && *meta.role != "user")
        emit_segment(sk, it->second, *meta.role, provider, out);
}

namespace {

// A role other than "system" is shown as the assistant's; the callers have already held back the
// user's own text.
L::NormalizedEntry segment_entry(const std::string& role, const std::string& text) {
    L::NormalizedEntryType type = L::AssistantMessage{};
    if (role == "system") type = L::SystemMessage{};
    return L::make_entry(std::move(type), text);
}

}  // namespace

void ShareEventProcessor::emit_segment(const std::string& sk, Segment& segment, const std::string& role,
                                       const L::EntryIndexProvider& provider, Output& out) {
    // Kept in the segment because a later replace is built in show, which is not told the role.
    segment.role = role;
    if (!segment.index) {
        // The index is taken when the segment is first shown, not when its text begins, so text
        // still waiting for a role occupies no place in the conversation.
        segment.index = provider.next_index();
        segment.pace.sent(segment.text.size(), pacing_.now());
        out.patches.push_back(L::ConversationPatch::add_normalized_entry(*segment.index, segment_entry(role, segment.text)));
        return;
    }
    // One segment is one entry: a part only grows it, and it is sent again at its pace.
    segment.pace.grew(segment.text.size());
    // Lets show_held and held_due walk just the segments with unsent text instead of all of them.
    unshown_.insert(sk);
}

void ShareEventProcessor::show(Segment& segment, bool all, std::vector<Json>& out) {
    const auto now = pacing_.now();
    // `all` waives the wait and nothing else: a segment without an entry has no index to replace,
    // and one already sent in full needs no patch.
    if (!segment.index || !segment.pace.unsent() || (!all && !segment.pace.due(now))) return;
    segment.pace.sent(segment.text.size(), now);
    out.push_back(L::ConversationPatch::replace(*segment.index, segment_entry(segment.role, segment.text)));
}

std::vector<Json> ShareEventProcessor::show_held(bool all) {
    std::vector<Json> out;
    for (auto it = unshown_.begin(); it != unshown_.end();) {
        // Keys enter the set through emit_segment, which is called with a segment already in the
        // map, so the lookup finds it.
        Segment& segment = segments_.at(*it);
        show(segment, all, out);
        // A segment that is not yet due stays in the set for the next call. Erasing returns the
        // following position, which keeps the loop valid.
        it = segment.pace.unsent() ? std::next(it) : unshown_.erase(it);
    }
    return out;
}

std::optional<L::Pacing::Clock::time_point> ShareEventProcessor::held_due() const {
    std::optional<L::Pacing::Clock::time_point> at;
    for (const auto& sk : unshown_)
        if (const Segment& segment = segments_.at(sk); segment.pace.unsent()) at = L::earliest(at, segment.pace.due_at());
    return at;
}

// A text part updates its segment and returns; a tool part first concludes the text before it and
// then adds or replaces the entry of the call.
void ShareEventProcessor::on_part(const std::string& session_id, const Json& content,
                                  const L::EntryIndexProvider& provider, Output& out) {
    const ShareContent part = read_part(content);
    if (const auto* t = std::get_if<ShareText>(&part)) {
        const std::string mk = session_id + ":" + t->message_id;
        // A tool call has closed the previous text, so this part opens the next segment. Removing
        // the mark makes that happen once: two calls in a row still raise the number by one, from
        // 0 to 1.
        if (segment_marks_.erase(mk) > 0) ++segment_numbers_[mk];
        const std::string sk = segment_key(mk);
        Segment& segment = segments_[sk];
        const std::string text = or_empty(t->text);
        // An event carries the whole text of its part, not an addition, so the text of a known
        // part is replaced.
        const auto known = segment.part_texts.find(t->id);
        if (known == segment.part_texts.end()) {
            segment.part_ids.push_back(t->id);
            segment.part_texts.emplace(t->id, text);
            segment.text += text;
        } else if (segment.part_ids.back() == t->id) {
            // The last part grows as it streams: only its own text changes.
            segment.text.resize(segment.text.size() - known->second.size());
            segment.text += text;
            // Updated last, because the cut above needs the old length. With "Hi wor" on show and
            // the last part going from "wor" to "world", 6 - 3 leaves "Hi ", and appending gives
            // "Hi world".
            known->second = text;
        } else {
            known->second = text;
            // A change in an earlier part shifts whatever follows it, so the text is put together
            // again in the order the parts first came.
            segment.text.clear();
            for (const auto& id : segment.part_ids) segment.text += segment.part_texts.at(id);
        }
        auto role = roles_.find(t->message_id);
        // The text stays in the segment without an entry. If the role is merely unknown,
        // on_message shows it later; the user's text is not shown.
        if (role == roles_.end() || role->second == "user") return;
        emit_segment(sk, segment, role->second, provider, out);
        return;
    }

    const auto& tool = std::get<ShareTool>(part);
    const std::string mk = session_id + ":" + tool.message_id;
    if (auto it = segments_.find(segment_key(mk)); it != segments_.end() && !it->second.text.empty()) {
        // The text before the call is concluded: its final text goes first.
        segment_marks_.insert(mk);
        // Sent regardless of pace, so the replace precedes the patch of the call. It does nothing
        // for a segment that has no entry yet.
        show(it->second, true, out.patches);
        // Nothing is left unsent at this point, so the key no longer belongs in the set.
        unshown_.erase(it->first);
    }

    const std::optional<OcToolInput> input = tool.state ? tool.state->input : std::nullopt;
    std::optional<std::string> status;
    std::optional<std::string> title;
    std::optional<std::string> output;
    std::optional<OcToolMetadata> metadata;
    if (tool.state) {
        status = tool.state->status;
        title = tool.state->title;
        output = tool.state->output;
        metadata = tool.state->metadata;
    }

    std::string text;
    std::optional<std::string> result;
    // A missing or different status matches none of these branches and leaves the text empty and
    // the result unset.
    if (status == "running") {
        text = tool.tool + " started\n";
    } else if (status == "completed") {
        std::string label = tool.tool + " completed";
        // A title takes the place of the word "completed": tool "bash" with title "List files"
        // gives "bash: List files", and without a title "bash completed".
        if (title && !title->empty()) label = tool.tool + ": " + *title;
        text = label + "\n";
        // A completed call always has a result, empty if there was no output, which keeps it
        // distinct from a call still running.
        result = or_empty(output);
    } else if (status == "error") {
        std::string description;
        if (metadata && metadata->description) description = *metadata->description;
        text = tool.tool + " error: " + description + "\n";
        result = "Error: " + description;
    }

    // `absent` stands in for a missing path: the search and list tools pass "." and the file tools
    // an empty string.
    auto relative = [&](const std::optional<std::string>& p, std::string_view absent) {
        std::string path(absent);
        if (p) path = *p;
        return utils::path::make_path_relative(path, worktree_);
    };
    Json call = f::object(2);
    call["tool"] = tool.tool;
    // The typed reader takes a JSON call, so one is assembled from the parsed parts, with an
    // explicit null when there is no input.
    if (input) {
        call["input"] = tool_input_to_json(*input);
    } else {
        call["input"] = nullptr;
    }
    try {
        const TypedTool typed = read_typed_tool(call);
        const OcToolInput& in = typed.input;
        // A recognised tool gets a text describing its input, which overrides the status text, so
        // it reads the same while running and when done. The kind Other keeps the status text.
        switch (typed.kind) {
        case TypedTool::Kind::Read: text = grave(relative(in.file_path, "")); break;
        case TypedTool::Kind::List: text = "List directory: " + grave(relative(in.path, ".")); break;
        case TypedTool::Kind::Grep:
            text = grave(or_empty(in.pattern)) + " in " + grave(relative(in.path, "."));
            if (in.include) text += " (" + *in.include + ")";
            break;
        case TypedTool::Kind::Glob:
            text = "glob " + grave(or_empty(in.pattern)) + " in " + grave(relative(in.path, "."));
            break;
        case TypedTool::Kind::Webfetch: text = "fetch " + grave(or_empty(in.url)); break;
        case TypedTool::Kind::Other: break;
        }
    } catch (const utils::json::DecodeError&) {
        // The status text stays.
    }

    // Used by the generic action below. A field the input lacks is left out rather than set to
    // null, and paths are made relative as in the text.
    std::optional<Json> arguments;
    if (input) {
        Json args = f::object(9);
        if (input->file_path) args["filePath"] = relative(input->file_path, "");
        if (input->path) args["path"] = relative(input->path, ".");
        if (input->include) args["include"] = *input->include;
        if (input->pattern) args["pattern"] = *input->pattern;
        if (input->command) args["command"] = *input->command;
        if (input->description) args["description"] = *input->description;
        if (input->url) args["url"] = *input->url;
        if (input->format) args["format"] = *input->format;
        if (input->timeout) args["timeout"] = *input->timeout;
        arguments = std::move(args);
    }

    L::ActionType action = L::OtherAction{};
    if (auto derived = derive_action_type(tool.tool, tool.state, worktree_)) {
        action = std::move(*derived);
        // Of the derived actions only a command run receives its result here, and only once the
        // call has completed or failed; a running command has none.
        if (auto* run = std::get_if<L::CommandRunAction>(&action); run && result) {
            L::CommandRunResult r;
            r.output = *result;
            // Without an exit code in the metadata the status stays unset, and the output is still
            // attached.
            if (metadata && metadata->exit) r.exit_status = L::CommandExitStatus(L::ExitCode{*metadata->exit});
            run->result = std::move(r);
        }
    } else {
        // A tool with no action of its own is shown by name, with its arguments and, when there is
        // one, its result as Markdown.
        L::ToolAction generic;
        generic.tool_name = tool.tool;
        generic.arguments = std::move(arguments);
        if (result) generic.result = L::ToolResult{L::ToolResultValueType::Markdown, Json(*result)};
        action = std::move(generic);
    }
    L::NormalizedEntry entry =
        L::make_entry(L::ToolUse{tool.tool, std::move(action), L::ToolStatus::success()}, std::move(text));
    out.patches.push_back(upsert_patch(tool_entries_, tool.id, std::move(entry), provider));
}

namespace {

// The front of a line read one step at a time; no step ever looks back, so a line of
// any length costs one pass.
class LineScan {
public:
    explicit LineScan(std::string_view line) : rest_(line) {}

    // On a mismatch nothing is consumed, so the alternatives for the level can be tried one after
    // another at the same place.
    bool word(std::string_view w) {
        if (!rest_.starts_with(w)) return false;
        rest_.remove_prefix(w.size());
        return true;
    }
    // At least `min` (and at most `max`) of the characters `pred` accepts.
    template <class Pred>
    bool run(Pred pred, std::size_t min, std::size_t max = std::string_view::npos) {
        std::size_t n = 0;
        while (n < rest_.size() && n < max && pred(rest_[n])) ++n;
        // Too short a run also leaves the position where it was.
        if (n < min) return false;
        rest_.remove_prefix(n);
        return true;
    }
    // Takes exactly `n` and does not look at what comes next: digits(4) on "20251" consumes
    // "2025", and the step after it meets the "1".
    bool digits(std::size_t n) { return run(is_digit, n, n); }
    bool space(std::size_t min) { return run(is_space, min); }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

    std::string_view rest_;
};

}  // namespace

// A log line starts "LEVEL 2025-01-01T10:00:00 +5ms"; what follows is not looked at.
bool is_log_or_alert_line(std::string_view line) {
    // Alerts carry no level or time, so they are tested before the log pattern.
    if (line.starts_with("!  ")) return true;
    LineScan s(line);
    if (!(s.word("INFO") || s.word("DEBUG") || s.word("WARN") || s.word("ERROR"))) return false;
    // The steps run left to right and stop at the first that fails. "INFO  2025-01-01T10:00:00
    // +5ms" passes, while a month written "1-" fails at its two digits. One or more spaces may
    // stand before the date and the plus sign, and none are needed before "ms".
    return s.space(1) && s.digits(4) && s.word("-") && s.digits(2) && s.word("-") && s.digits(2) && s.word("T") &&
           s.digits(2) && s.word(":") && s.digits(2) && s.word(":") && s.digits(2) && s.space(1) && s.word("+") &&
           s.run([](char c) { return c >= '0' && c <= '9'; }, 1) && s.space(0) && s.word("ms");
}

std::optional<L::NormalizedEntry> error_line_entry(std::string_view line) {
    // Looser than the check above, which the error task applies first: a line such as "ERROR: no
    // file" lacks the time and is kept as ordinary output instead.
    if (!line.starts_with("ERROR") && !line.starts_with("!  ")) return std::nullopt;
    return L::make_entry(L::ErrorMessage{}, std::string(line));
}

namespace {

// Bound of the error output kept until the first share event.
constexpr std::size_t kHeldStderrBytes = 256 * 1024;

}  // namespace

void normalize_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, L::Pacing pacing) {
    const L::EntryIndexProvider provider = L::EntryIndexProvider::start_from(*store);
    // Standard error comes already cut into lines, so each item there is one line; the share task
    // cuts standard output itself.
    auto turns = store->take_output_in_turns({.err = utils::msg_store::Cut::Lines});
    std::string root = utils::text::from_utf8_lossy(worktree.native());

    // The two tasks read the output in turn, so both see the first share event at the
    // same point of the output, live and in a replay.
    auto shared = std::make_shared<std::atomic<bool>>(false);
    auto share_task = [ex, store, out = std::move(turns.stdout_stream), provider, root, shared,
                       pacing]() mutable -> asio::awaitable<void> {
        ShareEventProcessor processor(root, pacing);
        auto push = [&](std::vector<Json> patches) {
            for (auto& patch : patches) store->push_patch(std::move(patch));
        };
        // Shows held text when it falls due even if no further output arrives to trigger it, and
        // returns the next time to wake.
        L::PaceTimer timer(ex, provider, pacing, [&] {
            push(processor.show_held(false));
            return processor.held_due();
        });
        // Indices are taken and their patches pushed under one lock, so that an add
        // never overtakes a lower one of the error-line task; a segment is shown at most
        // once for the share lines of a chunk.
        auto read_lines = [&](const std::vector<std::string>& lines) {
            auto lock = provider.lock_pushes();
            for (const auto& line : lines) {
                if (line.size() < kShareLinePrefix.size() || !line.starts_with(kShareLinePrefix)) continue;
                // Set before the event is read, so a share line that cannot be decoded still
                // counts as a sign that sharing works.
                shared->store(true);
                auto out = processor.process(std::string_view(line).substr(kShareLinePrefix.size()), provider);
                if (out.session_id) store->push_session_id(std::move(*out.session_id));
                push(std::move(out.patches));
            }
            push(processor.show_held(false));
            // What was not yet due after this chunk is left to the timer.
            timer.wake_at(processor.held_due());
        };
        co_await L::read_output_lines_by_chunk(out, read_lines);
        // The output has ended and nothing more will trigger a replace, so the rest is shown
        // without regard to pace.
        auto lock = provider.lock_pushes();
        push(processor.show_held(true));
    };
    auto error_task = [store, lines = std::move(turns.stderr_stream), provider,
                       shared]() mutable -> asio::awaitable<void> {
        // What OpenCode writes on standard error besides its log is kept until its first
        // share event: a run that ends before one (it could not start, say) shows it as
        // the other agents show their error output.
        std::string before_share;
        while (auto item = co_await lines.next()) {
            if (!item->ok()) break;
            const std::string& line = item->value();
            // Notices are recognised before the other tests, so they are shown whether or not a
            // share event has been seen.
            if (auto notice = utils::log_msg::read_notice(line)) {
                L::add_normalized_entry(store, provider, L::notice_entry(*notice));
                continue;
            }
            if (!is_log_or_alert_line(line)) {
                if (shared->load()) {
                    // The kept lines are no longer needed after a share event; swapping with a
                    // temporary gives up their memory, which clearing the string need not do.
                    std::string().swap(before_share);
                } else if (before_share.size() < kHeldStderrBytes) {
                    // The size is tested before the line is added, so the last line is kept whole:
                    // with 262,143 bytes held, a line of 100 brings the total to 262,244. Lines
                    // after that are dropped.
                    before_share.append(line).push_back('\n');
                }
                continue;
            }
            if (auto entry = error_line_entry(line)) L::add_normalized_entry(store, provider, *entry);
        }
        // Asked again because the first share event may have come after the last line was kept.
        if (shared->load() || before_share.empty()) co_return;
        L::PlainTextLogProcessor::Options opts;
        opts.entry_factory = L::stderr_entry;
        opts.flush_bytes = L::kStderrFlushBytes;
        opts.index_provider = provider;
        L::PlainTextLogProcessor processor(std::move(opts));
        // Held until the last patch is pushed, so that no entry of the share task comes between
        // taking an index and pushing its patch.
        auto lock = provider.lock_pushes();
        for (auto& patch : processor.process(std::move(before_share))) store->push_patch(std::move(patch));
        // The processor may still hold back the end of the text, so it is asked for the remainder.
        if (auto patch = processor.show_held(true)) store->push_patch(std::move(*patch));
    };
    auto on_error = [](std::exception_ptr e) {
        // A null pointer means the task ended normally.
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            utils::logger("executors::opencode::normalizer")->error("OpenCode log normaliser failed: {}", err.what());
        }
    };
    // The closures are handed over rather than called here, because the coroutines use their
    // captures; co_spawn keeps each closure alive until its task ends.
    asio::co_spawn(ex, std::move(share_task), on_error);
    asio::co_spawn(ex, std::move(error_task), on_error);
}

}  // namespace orvanta::executors::opencode
