#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"
#include "utils/diff.hpp"
#include "utils/msg_store.hpp"

// One-operation JSON patches (RFC 6902) that address entries of a conversation at
// "/entries/" + index. Each builder returns the patch document: an array holding
// exactly one operation object with the keys "op", "path" and, except for removes,
// "value" = {"type": ..., "content": ...}.
namespace orvanta::executors::logs {

struct ConversationPatch {
    static Json add_normalized_entry(std::uint64_t index, const NormalizedEntry& entry);
    static Json add_normalized_entry(std::uint64_t index, NormalizedEntry&& entry);
    static Json replace(std::uint64_t index, const NormalizedEntry& entry);
    static Json replace(std::uint64_t index, NormalizedEntry&& entry);
    static Json add_stdout(std::uint64_t index, std::string text);
    static Json add_stderr(std::uint64_t index, std::string text);
    /// `entry_id` goes into the path unchanged: pass an escaped segment or a decimal index.
    static Json add_diff(std::string_view entry_id, const utils::diff::Diff& diff);
    static Json remove_diff(std::string_view entry_id);
    static Json remove(std::uint64_t index);

    /// The add and replace patches of an entry as messages, written as text with no tree
    /// in between; the same text as a message made of the patch above.
    static utils::log_msg::LogMsg add_normalized_entry_msg(std::uint64_t index, const NormalizedEntry& entry);
    static utils::log_msg::LogMsg replace_msg(std::uint64_t index, const NormalizedEntry& entry);
};

/// Takes the next index and pushes the add patch of `entry` at it, under the
/// provider's push lock; returns the index.
std::uint64_t add_normalized_entry(const std::shared_ptr<utils::msg_store::MsgStore>& store,
                                   const EntryIndexProvider& provider, const NormalizedEntry& entry);
/// Pushes the add patch at `index` when `is_new`, else the replace patch.
void upsert_normalized_entry(const std::shared_ptr<utils::msg_store::MsgStore>& store, std::uint64_t index,
                             const NormalizedEntry& entry, bool is_new);
void replace_normalized_entry(const std::shared_ptr<utils::msg_store::MsgStore>& store, std::uint64_t index,
                              const NormalizedEntry& entry);

/// `text` as one JSON Pointer reference token: "~" becomes "~0", then "/" becomes "~1".
std::string escape_json_pointer_segment(std::string_view text);

/// The entry index of a path "/entries/<digits>" that fits 64 bits, or none.
std::optional<std::uint64_t> entry_index_of_path(std::string_view path);

/// The last operation of `patch` (walking backwards) whose path is "/entries/<digits>"
/// and whose value is a readable "NORMALIZED_ENTRY"; none when no operation qualifies.
std::optional<std::pair<std::uint64_t, NormalizedEntry>> extract_normalized_entry_from_patch(const Json& patch);

}  // namespace orvanta::executors::logs

namespace orvanta::executors::logs {

/// Of the patches that one batch of output gave, drops each add or replace of an entry
/// that a later replace of the same entry in the batch overwrites, so that a growing
/// entry costs one patch per batch rather than one per line. An add keeps its place and
/// takes the later value; a remove of the entry ends what may be merged across it.
void coalesce_entry_patches(std::vector<Json>& patches);

}  // namespace orvanta::executors::logs
