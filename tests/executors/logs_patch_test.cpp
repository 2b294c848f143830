#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "executors/logs/entry_index.hpp"
#include "executors/logs/patch.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::logs {
namespace {

using utils::json::Json;
using utils::json::to_compact;
using utils::msg_store::MsgStore;

NormalizedEntry text_entry(std::string text) { return make_entry(AssistantMessage{}, std::move(text)); }

TEST(ConversationPatch, BuilderForms) {
    EXPECT_EQ(to_compact(ConversationPatch::add_normalized_entry(3, text_entry("a"))),
              R"([{"op":"add","path":"/entries/3","value":{"type":"NORMALIZED_ENTRY","content":{"timestamp":null,"entry_type":{"type":"assistant_message"},"content":"a","metadata":null}}}])");
    // Only the start is compared, since the value has the same form as the one checked in full for
    // add.
    const Json replace = ConversationPatch::replace(0, text_entry("b"));
    EXPECT_TRUE(to_compact(replace).starts_with(R"([{"op":"replace","path":"/entries/0","value":{"type":"NORMALIZED_ENTRY")"));
    EXPECT_EQ(to_compact(ConversationPatch::add_stdout(1, "out")),
              R"([{"op":"add","path":"/entries/1","value":{"type":"STDOUT","content":"out"}}])");
    EXPECT_EQ(to_compact(ConversationPatch::add_stderr(2, "err")),
              R"([{"op":"add","path":"/entries/2","value":{"type":"STDERR","content":"err"}}])");
    EXPECT_EQ(to_compact(ConversationPatch::remove(4)), R"([{"op":"remove","path":"/entries/4"}])");
    // The diff builders take a path segment that is already escaped. Escaping is the caller's
    // task, as here, where a/b becomes a~1b; the add_diff check below shows that src~1x goes into
    // the path unchanged.
    EXPECT_EQ(to_compact(ConversationPatch::remove_diff(escape_json_pointer_segment("a/b"))),
              R"([{"op":"remove","path":"/entries/a~1b"}])");
    utils::diff::Diff d;
    const Json diff = ConversationPatch::add_diff("src~1x", d);
    EXPECT_EQ(diff[0]["path"], "/entries/src~1x");
    EXPECT_EQ(diff[0]["value"]["type"], "DIFF");
}

// The entry patches written as text are the messages of the patches built as trees, for
// every kind of entry, and text that is not UTF-8 ends as the same serialisation failure.
TEST(ConversationPatch, WrittenEntryPatchesEqualTheBuiltOnes) {
    ToolUse tool{"Bash", ActionType(CommandRunAction{"ls \"-l\"", std::nullopt}), ToolStatus::created()};
    // The contents exercise JSON escaping: quotes, a newline, a control character and a two-byte
    // UTF-8 letter, besides empty content, a set timestamp and nested metadata.
    const NormalizedEntry entries[] = {
        make_entry(AssistantMessage{}, "plain"),
        make_entry(UserMessage{}, "line\nnext \"quoted\" \xC3\xA9 \x01", Json::parse(R"({"k":[1,null,"v"]})")),
        NormalizedEntry{"2024-01-02T03:04:05Z", tool, "", std::nullopt},
        make_entry(ErrorMessage{}, ""),
    };
    // The second index is the largest 64-bit unsigned value, which would come out wrong if the
    // text writer passed it through a signed type.
    for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{18446744073709551615u}}) {
        for (const auto& entry : entries) {
            SCOPED_TRACE(to_compact(entry_to_json(entry)));
            // append_entry_json adds to the string it is given, so the string must start empty for
            // the comparison to hold.
            std::string text;
            append_entry_json(text, entry);
            EXPECT_EQ(text, to_compact(entry_to_json(entry)));
            const utils::log_msg::LogMsg add = utils::log_msg::JsonPatch{ConversationPatch::add_normalized_entry(index, entry)};
            const utils::log_msg::LogMsg replace = utils::log_msg::JsonPatch{ConversationPatch::replace(index, entry)};
            EXPECT_EQ(ConversationPatch::add_normalized_entry_msg(index, entry).to_ws_message_unchecked(),
                      add.to_ws_message_unchecked());
            EXPECT_EQ(ConversationPatch::replace_msg(index, entry).to_ws_message_unchecked(),
                      replace.to_ws_message_unchecked());
        }
    }
    // The byte 0xFF never occurs in valid UTF-8, so this entry cannot be serialised. The message
    // written as text must then give the same error object, and still compare equal to the message
    // built as a tree.
    const NormalizedEntry stray = make_entry(AssistantMessage{}, "bad \xFF");
    EXPECT_EQ(ConversationPatch::add_normalized_entry_msg(1, stray).to_ws_message_unchecked(),
              R"({"error":"serialization_failed"})");
    EXPECT_EQ(ConversationPatch::replace_msg(1, stray), utils::log_msg::LogMsg(utils::log_msg::JsonPatch{
                                                            ConversationPatch::replace(1, stray)}));
}

// The tilde has to be escaped before the slash. In the other order, a/b would first become a~1b
// and then a~01b, which decodes to a different key. Likewise a literal ~1 must become ~01, or it
// would be read back as a slash.
TEST(ConversationPatch, EscapesPointerSegments) {
    EXPECT_EQ(escape_json_pointer_segment("a/b~c"), "a~1b~0c");
    EXPECT_EQ(escape_json_pointer_segment("~1"), "~01");
}

// The last operation is a stdout line at index 9, which is not a normalized entry, so the search
// goes past it and returns index 3. A removal, or an entry that has lost its content, gives an
// empty result instead of an exception.
TEST(ConversationPatch, ExtractsTheLastReadableEntry) {
    Json patch = ConversationPatch::add_normalized_entry(3, text_entry("x"));
    patch.push_back(ConversationPatch::add_stdout(9, "o")[0]);
    const auto got = extract_normalized_entry_from_patch(patch);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 3u);
    EXPECT_EQ(got->second, text_entry("x"));
    EXPECT_FALSE(extract_normalized_entry_from_patch(ConversationPatch::remove(3)));
    Json broken = ConversationPatch::add_normalized_entry(5, text_entry("y"));
    broken[0]["value"]["content"].erase("content");
    EXPECT_FALSE(extract_normalized_entry_from_patch(broken));
}

TEST(EntryIndexProvider, StartsAfterTheHighestAddedIndex) {
    {
        MsgStore store;
        EXPECT_EQ(EntryIndexProvider::start_from(store).next_index(), 0u);
    }
    {
        MsgStore store;
        store.push(utils::log_msg::Stdout{"x"});
        store.push(utils::log_msg::Stderr{"y"});
        store.push_session_id("s");
        EXPECT_EQ(EntryIndexProvider::start_from(store).next_index(), 0u);
    }
    MsgStore store;
    // Only adds with a whole number as index count, so the highest is 7 and the next index is 8.
    // The replace at 9 is not an add, 42x is not a number, /entries/ has no index, and the last
    // one is too large for 64 bits.
    store.push_patch(ConversationPatch::add_normalized_entry(0, text_entry("a")));
    store.push_patch(ConversationPatch::add_normalized_entry(7, text_entry("b")));
    store.push_patch(ConversationPatch::replace(9, text_entry("c")));
    store.push_patch(ConversationPatch::add_diff("42x", {}));
    store.push_patch(Json::parse(R"([{"op":"add","path":"/entries/","value":1}])"));
    store.push_patch(Json::parse(R"([{"op":"add","path":"/entries/99999999999999999999999","value":1}])"));
    EXPECT_EQ(EntryIndexProvider::start_from(store).next_index(), 8u);
}

TEST(EntryIndexProvider, CopiesShareOneCounter) {
    EntryIndexProvider a;
    EntryIndexProvider b = a;
    // Sized up front, so the two threads write to separate halves of the vector and need no lock
    // for it; join() comes before the results are read.
    std::vector<std::uint64_t> got(2000);
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i) got[i] = a.next_index();
    });
    for (int i = 1000; i < 2000; ++i) got[i] = b.next_index();
    t.join();
    EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()).size(), 2000u);
    // current() gives the index to be handed out next: after 0 to 1999 have been taken, that is
    // 2000.
    EXPECT_EQ(a.current(), 2000u);
}

// Producers that take an index and push under the provider's lock reach the store in
// index order, so every "add" applies to an array that already holds the entries before it.
TEST(EntryIndexProvider, AddsReachTheStoreInIndexOrder) {
    auto store = std::make_shared<MsgStore>();
    EntryIndexProvider provider;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
            // Takes the index and pushes the patch as one step. Were the two apart, one thread
            // could take 4, another take 5 and push first, and the add at 5 would reach an array
            // that lacks entry 4.
            for (int i = 0; i < 200; ++i) add_normalized_entry(store, provider, text_entry("x"));
        });
    for (auto& t : producers) t.join();
    std::uint64_t expected = 0;
    // Four producers with 200 entries each make 800 messages, and the message at position n must
    // carry index n.
    for (const auto& msg : store->get_history()) {
        const auto got = extract_normalized_entry_from_patch(msg.get_if<utils::log_msg::JsonPatch>()->patch);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, expected++);
    }
    EXPECT_EQ(expected, 800u);
}

// The flag alone chooses the operation: false gives a replace even though nothing was ever added
// at index 5. The store is not consulted, so the caller has to know whether the entry is new.
TEST(ConversationPatch, UpsertSendsReplaceForAnUnseenIndex) {
    auto store = std::make_shared<MsgStore>();
    upsert_normalized_entry(store, 5, text_entry("a"), false);
    upsert_normalized_entry(store, 6, text_entry("b"), true);
    const auto history = store->get_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].get_if<utils::log_msg::JsonPatch>()->patch[0]["op"], "replace");
    EXPECT_EQ(history[1].get_if<utils::log_msg::JsonPatch>()->patch[0]["op"], "add");
}

}  // namespace
}  // namespace orvanta::executors::logs

#include "executors/logs/plan_steps.hpp"

namespace orvanta::executors::logs {
namespace {

TEST(PlanSteps, OneTodoPerStepInOrder) {
    EXPECT_TRUE(todos_from_plan_steps({}).empty());
    const std::vector<PlanUpdateStep> steps = {{" a ", PlanUpdateStepStatus::Pending},
                                         {"", PlanUpdateStepStatus::InProgress},
                                         {" a ", PlanUpdateStepStatus::Completed}};
    const auto todos = todos_from_plan_steps(steps);
    ASSERT_EQ(todos.size(), 3u);
    EXPECT_EQ(todos[0], (TodoItem{" a ", "pending", std::nullopt}));
    EXPECT_EQ(todos[1], (TodoItem{"", "in_progress", std::nullopt}));
    EXPECT_EQ(todos[2], (TodoItem{" a ", "completed", std::nullopt}));
}

// Each byte gives exactly two digits with a leading zero where needed, so 5 becomes 05 and 32
// bytes become 64 characters.
TEST(PlanSteps, LowerHex) {
    EXPECT_EQ(to_lower_hex({}), "");
    const std::uint8_t bytes[] = {0, 15, 160, 255};
    EXPECT_EQ(to_lower_hex(bytes), "000fa0ff");
    const std::uint8_t five[] = {5};
    EXPECT_EQ(to_lower_hex(five), "05");
    const std::vector<std::uint8_t> digest(32, 0xAB);
    EXPECT_EQ(to_lower_hex(digest).size(), 64u);
}

// Of one batch's patches, only the last text of each entry is sent; an entry appears
// where it was added, and nothing is merged across its removal or with other paths.
TEST(CoalesceEntryPatches, KeepsTheLastTextOfEachEntry) {
    const auto add = [](std::uint64_t i, const char* t) { return ConversationPatch::add_normalized_entry(i, text_entry(t)); };
    const auto rep = [](std::uint64_t i, const char* t) { return ConversationPatch::replace(i, text_entry(t)); };
    // Each patch as "op path text".
    const auto brief = [](const std::vector<Json>& ps) {
        std::vector<std::string> out;
        for (const auto& p : ps) {
            // Text is added only when the content is an object, so a stdout patch, whose content
            // is a plain string, shows just its operation and path.
            std::string s = p[0]["op"].get<std::string>() + " " + p[0]["path"].get<std::string>();
            if (p[0].contains("value") && p[0]["value"]["content"].is_object())
                s += " " + p[0]["value"]["content"]["content"].get<std::string>();
            out.push_back(std::move(s));
        }
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        std::vector<Json> in;
        V want;
    };
    // In the first case the add stays an add and takes the last text, because a replace alone
    // would refer to an entry the receiver does not have. Where only replaces are present, the
    // last one stays in its own place and the earlier ones go. A removal stops the merging, so the
    // texts before and after it remain separate. An added stdout line that is replaced later
    // becomes an add of the final entry.
    const std::vector<Case> cases = {
        {{add(0, "a"), rep(0, "ab"), rep(0, "abc")}, V{"add /entries/0 abc"}},
        {{rep(0, "a"), add(1, "x"), rep(0, "ab")}, V{"add /entries/1 x", "replace /entries/0 ab"}},
        {{add(0, "a"), add(1, "x"), rep(0, "ab"), rep(1, "xy")}, V{"add /entries/0 ab", "add /entries/1 xy"}},
        {{add(0, "a"), ConversationPatch::remove(0), add(0, "b"), rep(0, "bc")},
         V{"add /entries/0 a", "remove /entries/0", "add /entries/0 bc"}},
        {{rep(2, "a"), ConversationPatch::remove(2), rep(2, "b")}, V{"replace /entries/2 a", "remove /entries/2", "replace /entries/2 b"}},
        {{ConversationPatch::add_stdout(0, "o"), rep(0, "a"), rep(0, "b")}, V{"add /entries/0 b"}},
        {{rep(0, "a")}, V{"replace /entries/0 a"}},
        {{}, V{}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The merge changes the vector in place, so it works on a copy of the const case.
        auto patches = cases[i].in;
        coalesce_entry_patches(patches);
        EXPECT_EQ(brief(patches), cases[i].want) << "case " << i;
    }
}

}  // namespace
}  // namespace orvanta::executors::logs
