/*
 * Builds one-operation JSON patches for conversation entries, reads them back, and thins out a
 * batch of them. The builders go through one_op or remove_op, which put the operation object into
 * a one-element array. The free functions hand the message form to the store, which entry_msg
 * writes as text, building a tree only when that fails. In the other direction,
 * entry_index_of_path is the one parser of entry paths, and both
 * extract_normalized_entry_from_patch and coalesce_entry_patches rely on it to tell which entry an
 * operation concerns.
 */
#include "executors/logs/patch.hpp"

#include <charconv>
#include <unordered_map>

#include "executors/logs/json_fields.hpp"

namespace orvanta::executors::logs {

namespace {

// The id is appended as it stands, so a "/" or "~" in it would change which element the path
// points at; such text has to go through escape_json_pointer_segment first.
std::string entry_path(std::string_view id) {
    std::string path = "/entries/";
    path.append(id);
    return path;
}

// The largest 64-bit index has 20 decimal digits, so 24 characters always hold it and the
// conversion result needs no check. Index 42 gives "/entries/42".
std::string entry_path(std::uint64_t index) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, index);
    return entry_path(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// Wraps the content twice: first as the tagged value, then as the operation in an array. The tag
// is what extract_normalized_entry_from_patch later tests, so a "STDOUT" or "DIFF" value is never
// decoded as an entry.
Json one_op(std::string_view op, std::string path, std::string_view kind, Json content) {
    Json value = fields::object(2);
    value["type"] = kind;
    value["content"] = std::move(content);
    Json operation = fields::object(3);
    operation["op"] = op;
    operation["path"] = std::move(path);
    operation["value"] = std::move(value);
    Json patch = Json::array();
    patch.push_back(std::move(operation));
    return patch;
}

Json remove_op(std::string path) {
    Json operation = fields::object(2);
    operation["op"] = "remove";
    operation["path"] = std::move(path);
    Json patch = Json::array();
    patch.push_back(std::move(operation));
    return patch;
}

}  // namespace

Json ConversationPatch::add_normalized_entry(std::uint64_t index, const NormalizedEntry& entry) {
    return one_op("add", entry_path(index), "NORMALIZED_ENTRY", entry_to_json(entry));
}

Json ConversationPatch::replace(std::uint64_t index, const NormalizedEntry& entry) {
    return one_op("replace", entry_path(index), "NORMALIZED_ENTRY", entry_to_json(entry));
}

// The rvalue overloads differ from the const ones only in handing the entry on as movable, so the
// caller must not count on its contents afterwards.
Json ConversationPatch::add_normalized_entry(std::uint64_t index, NormalizedEntry&& entry) {
    return one_op("add", entry_path(index), "NORMALIZED_ENTRY", entry_to_json(std::move(entry)));
}

Json ConversationPatch::replace(std::uint64_t index, NormalizedEntry&& entry) {
    return one_op("replace", entry_path(index), "NORMALIZED_ENTRY", entry_to_json(std::move(entry)));
}

Json ConversationPatch::add_stdout(std::uint64_t index, std::string text) {
    return one_op("add", entry_path(index), "STDOUT", Json(std::move(text)));
}

Json ConversationPatch::add_stderr(std::uint64_t index, std::string text) {
    return one_op("add", entry_path(index), "STDERR", Json(std::move(text)));
}

Json ConversationPatch::add_diff(std::string_view entry_id, const utils::diff::Diff& diff) {
    return one_op("add", entry_path(entry_id), "DIFF", utils::json::to_json(diff));
}

Json ConversationPatch::remove_diff(std::string_view entry_id) { return remove_op(entry_path(entry_id)); }

Json ConversationPatch::remove(std::uint64_t index) { return remove_op(entry_path(index)); }

namespace {

// The entry's value written once, straight into the message; text that is not UTF-8
// takes the tree's way, whose message is the serialisation failure.
utils::log_msg::LogMsg entry_msg(std::string_view op, std::uint64_t index, const NormalizedEntry& entry) {
    utils::log_msg::PatchWriter writer;
    try {
        // This literal and one_op spell out the same value object. A change of key or type name in
        // one has to be made in the other, or the message would depend on which way it was made.
        writer.op_written(op, entry_path(index), [&entry](std::string& out) {
            out += R"({"type":"NORMALIZED_ENTRY","content":)";
            append_entry_json(out, entry);
            out += '}';
        });
    } catch (const Json::exception&) {
        // The half-written text stays behind in the writer and the patch is built afresh. That
        // works because the lambda only read the entry.
        return utils::log_msg::JsonPatch{one_op(op, entry_path(index), "NORMALIZED_ENTRY", entry_to_json(entry))};
    }
    return writer.finish();
}

}  // namespace

utils::log_msg::LogMsg ConversationPatch::add_normalized_entry_msg(std::uint64_t index, const NormalizedEntry& entry) {
    return entry_msg("add", index, entry);
}

utils::log_msg::LogMsg ConversationPatch::replace_msg(std::uint64_t index, const NormalizedEntry& entry) {
    return entry_msg("replace", index, entry);
}

std::uint64_t add_normalized_entry(const std::shared_ptr<utils::msg_store::MsgStore>& store,
                                   const EntryIndexProvider& provider, const NormalizedEntry& entry) {
    // Held until the function returns, so no other producer that takes this lock can push between
    // the choice of the index and the push of its patch.
    auto lock = provider.lock_pushes();
    const std::uint64_t index = provider.next_index();
    store->push(ConversationPatch::add_normalized_entry_msg(index, entry));
    return index;
}

// The index is the caller's and no push lock is taken here. A caller that has just drawn a new
// index must hold the lock itself if adds are to reach the store in index order.
void upsert_normalized_entry(const std::shared_ptr<utils::msg_store::MsgStore>& store, std::uint64_t index,
                             const NormalizedEntry& entry, bool is_new) {
    store->push(is_new ? ConversationPatch::add_normalized_entry_msg(index, entry)
                       : ConversationPatch::replace_msg(index, entry));
}

void replace_normalized_entry(const std::shared_ptr<utils::msg_store::MsgStore>& store, std::uint64_t index,
                              const NormalizedEntry& entry) {
    store->push(ConversationPatch::replace_msg(index, entry));
}

// One pass over the input keeps the two escapes apart, because a "~" written to the output is not
// looked at again: "a/b~c" becomes "a~1b~0c", and "~1" becomes "~01".
std::string escape_json_pointer_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// "/entries/12" gives 12, and leading zeros are accepted, so "/entries/007" gives 7. The bare
// prefix, a further segment as in "/entries/12/content", and the append token "-" give none.
std::optional<std::uint64_t> entry_index_of_path(std::string_view path) {
    constexpr std::string_view prefix = "/entries/";
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view digits = path.substr(prefix.size());
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // With only digits left, what can still fail is the range: 18446744073709551616 is one past
    // the largest value and gives none.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Anything malformed is passed over rather than ending the search, so an earlier operation can
// still supply the entry. The "op" is not looked at; a remove built here is skipped because it has
// no value.
std::optional<std::pair<std::uint64_t, NormalizedEntry>> extract_normalized_entry_from_patch(const Json& patch) {
    if (!patch.is_array()) return std::nullopt;
    for (auto it = patch.rbegin(); it != patch.rend(); ++it) {
        const Json& op = *it;
        if (!op.is_object()) continue;
        const auto path = op.find("path");
        if (path == op.end() || !path->is_string()) continue;
        const auto index = entry_index_of_path(path->get_ref<const std::string&>());
        if (!index) continue;
        const auto value = op.find("value");
        if (value == op.end() || !value->is_object()) continue;
        const auto type = value->find("type");
        if (type == value->end() || !type->is_string() || type->get_ref<const std::string&>() != "NORMALIZED_ENTRY")
            continue;
        const auto content = value->find("content");
        if (content == value->end()) continue;
        try {
            // Content that cannot be decoded counts as no match, and the walk goes on to the
            // operation before it.
            return std::make_pair(*index, entry_from_json(*content));
        } catch (const utils::json::DecodeError&) {
            continue;
        } catch (const Json::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

}  // namespace orvanta::executors::logs

namespace orvanta::executors::logs {

namespace {

// The operation and entry index of a one-operation patch on "/entries/<digits>".
std::optional<std::pair<std::string_view, std::uint64_t>> entry_op(const Json& patch) {
    // A patch with several operations gives none, so the caller never merges or drops a patch that
    // also does something else.
    if (!patch.is_array() || patch.size() != 1) return std::nullopt;
    const Json& op = patch[0];
    if (!op.is_object()) return std::nullopt;
    const auto o = op.find("op");
    const auto p = op.find("path");
    if (o == op.end() || p == op.end() || !o->is_string() || !p->is_string()) return std::nullopt;
    auto index = entry_index_of_path(p->get_ref<const std::string&>());
    if (!index) return std::nullopt;
    // The name is a view into the patch's own string and is valid only while that patch is neither
    // changed nor destroyed.
    return std::pair<std::string_view, std::uint64_t>{o->get_ref<const std::string&>(), *index};
}

}  // namespace

// For one entry, add A, replace B, replace C leaves a single add carrying C. Without the add,
// replace B, replace C leaves only replace C, at its own later place.
void coalesce_entry_patches(std::vector<Json>& patches) {
    if (patches.size() < 2) return;
    // Position of the last add or replace kept for each entry index.
    std::unordered_map<std::uint64_t, std::size_t> shown;
    // Patches are only marked in the first pass, because the map holds positions in the vector and
    // erasing at once would shift them.
    std::vector<bool> dropped(patches.size(), false);
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const auto op = entry_op(patches[i]);
        // A patch of another shape is kept where it is and does not stop merging across it.
        if (!op) continue;
        const auto [name, index] = *op;
        if (name == "remove") {
            // Forgetting the position keeps a replace after the remove from being folded into an
            // add before it, which would lose the later text.
            shown.erase(index);
            continue;
        }
        if (name != "add" && name != "replace") continue;
        const auto before = shown.find(index);
        if (name == "replace" && before != shown.end()) {
            Json& earlier = patches[before->second][0];
            // The add itself has to survive, since a replace needs an existing entry. Its position
            // in the map stays too, so the next replace also lands in it.
            if (earlier["op"].get_ref<const std::string&>() == "add") {
                // The entry appears where it was added, already with its latest text.
                earlier["value"] = std::move(patches[i][0]["value"]);
                dropped[i] = true;
                continue;
            }
            dropped[before->second] = true;
        }
        // Reached by each add, and by a replace that was not folded into an add. A second add of
        // the same index leaves the first one in place and becomes the target for later replaces.
        shown[index] = i;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < patches.size(); ++i)
        if (!dropped[i]) {
            // Survivors close up in their original order; the test avoids moving a patch onto
            // itself.
            if (kept != i) patches[kept] = std::move(patches[i]);
            ++kept;
        }
    patches.resize(kept);
}

}  // namespace orvanta::executors::logs
