/*
 * Covers database change events: how a record is wrapped in a patch, how its type tag selects the
 * data to read, and which message a malformed event gives. Record types are written as an object
 * with "type" and "data", and that object sits beside db_op in the patch value. The error table
 * runs as one parameterized test, so a new bad input needs just a new row with its exact message.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "services/model_json/events.hpp"
#include "support/case_names.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace json = orvanta::utils::json;
namespace records = orvanta::services::records;
using records::EventPatch;
using records::RecordTypes;
using orvanta::utils::Uuid;

TEST(EventRecords, DeletedDraftBeforeItsInsertEvent) {
    // The first argument becomes the entry number in the path, "/entries/1". The patch op is "add"
    // even for a deleted record, because the database operation travels separately in db_op.
    const auto event = records::make_event_patch(1, std::string(records::db_op_name(18)),
                                                 RecordTypes(records::DeletedFollowUpDraft{42, std::nullopt}));
    // to_json_patch returns an array holding the single operation, and the unknown chat id is
    // written as null instead of being left out.
    EXPECT_EQ(json::to_compact(records::to_json_patch(event)),
              R"([{"op":"add","path":"/entries/1","value":{"db_op":"insert","record":)"
              R"({"type":"DELETED_FOLLOW_UP_DRAFT","data":{"rowid":42,"chat_id":null}}}}])");
}

TEST(EventRecords, DeletedShapesCarryAllKeys) {
    struct Case {
        RecordTypes record;
        const char* text;
    };
    const Uuid id = *Uuid::parse("7cd3df2e-1dae-4f9a-8b8c-4d5e6f708192");
    // The rows mix set and unset ids, so both the filled and the null form of an optional id are
    // checked.
    const Case cases[] = {
        {records::DeletedTask{1, id, std::nullopt},
         R"({"type":"DELETED_TASK","data":{"rowid":1,"project_id":"7cd3df2e-1dae-4f9a-8b8c-4d5e6f708192","task_id":null}})"},
        {records::DeletedChat{2, std::nullopt}, R"({"type":"DELETED_CHAT","data":{"rowid":2,"task_id":null}})"},
        {records::DeletedExecutionProcess{3, id, id},
         R"({"type":"DELETED_EXECUTION_PROCESS","data":{"rowid":3,"chat_id":"7cd3df2e-1dae-4f9a-8b8c-4d5e6f708192","process_id":"7cd3df2e-1dae-4f9a-8b8c-4d5e6f708192"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_compact(json::to_json(c.record)), c.text);
        // Reads the expected text and writes it again, which would show a key that the reader
        // drops or the writer alone knows.
        const auto back = json::from_json<RecordTypes>(json::parse_strict(c.text));
        EXPECT_EQ(json::to_compact(json::to_json(back)), c.text);
    }
}

TEST(EventRecords, ReadsDataBeforeType) {
    // The data object comes before the tag that says how to read it, so the reader cannot depend
    // on key order. Optional chat keys such as branch are left out and must not stop the read.
    const auto chat = json::parse_strict(
        R"({"data":{"id":"2d8c8a7f-6e5f-4a4b-9c3d-9e0f1a2b3c4d","task_id":"3e9d9b8a-7f6a-4b5c-8d4e-0f1a2b3c4d5e",)"
        R"("chat_role":"main","base_branch":"main","executor_profile_id":{"executor":"AMP"},)"
        R"("worktree_deleted":false,"created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"},)"
        R"("type":"CHAT"})");
    const auto record = json::from_json<RecordTypes>(chat);
    EXPECT_EQ(record.type_name(), "CHAT");
    const auto written = json::to_json(record);
    // An object sorted by key would start with "data", so this also shows that the order of
    // writing is kept.
    EXPECT_EQ(written.begin().key(), "type");
    EXPECT_EQ(json::from_json<RecordTypes>(written).type_name(), "CHAT");
}

// An input that is well-formed JSON but not a valid event, with the full message expected from
// reading it.
struct EventError {
    const char* input;
    const char* message;
};

// Shown with the case in the test's output.
void PrintTo(const EventError& c, std::ostream* os) { *os << c.input; }

class EventReadErrors : public ::testing::TestWithParam<EventError> {};

TEST_P(EventReadErrors, NamesTheProblem) {
    try {
        json::from_json<EventPatch>(json::parse_strict(GetParam().input));
        FAIL() << GetParam().input;
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), GetParam().message);
    }
}

// One fault per row, so the message does not depend on which check runs first. The last row gives
// a rowid but no task_id, which is allowed, leaving the missing path as the error.
const EventError kEventErrors[] = {
    EventError{R"({"op":"add","path":"/entries/1","value":{"db_op":"x","record":{"type":"PROJECT","data":{}}}})",
               "unknown variant `PROJECT`, expected one of `TASK`, `CHAT`, `EXECUTION_PROCESS`, `FOLLOW_UP_DRAFT`, "
               "`DELETED_TASK`, `DELETED_CHAT`, `DELETED_EXECUTION_PROCESS`, `DELETED_FOLLOW_UP_DRAFT`"},
    EventError{R"({"op":"add","path":"/e","value":{"db_op":"x","record":{"type":"DELETED_CHAT","data":{"rowid":1.5}}}})",
               "invalid type: floating point `1.5`, expected i64"},
    EventError{R"({"op":"add","path":"/e","value":{"db_op":"x","record":{"type":"DELETED_CHAT","data":{}}}})",
               "missing field `rowid`"},
    EventError{R"({"op":"add","path":"/e","value":{"db_op":"x","record":{"type":"DELETED_CHAT"}}})",
               "missing field `data`"},
    EventError{R"({"op":"add","path":"/e","value":{"db_op":"x","record":{"data":{}}}})", "missing field `type`"},
    EventError{R"({"op":"add","value":{"db_op":"x","record":{"type":"DELETED_CHAT","data":{"rowid":1}}}})",
               "missing field `path`"},
};

// Test names are built from the messages. GoogleTest needs names to be unique within a suite, so
// two rows with the same message should not be added without changing this.
INSTANTIATE_TEST_SUITE_P(Cases, EventReadErrors, ::testing::ValuesIn(kEventErrors),
                         orvanta::testing::named_cases(kEventErrors, [](const EventError& c) {
                             return std::string(c.message);
                         }));

TEST(EventRecords, OpIsNotCompared) {
    // Reading keeps the op as given, ignores the extra key and leaves the absent chat_id unset.
    const auto event = json::from_json<EventPatch>(json::parse_strict(
        R"({"op":"remove","path":"/anything","value":{"db_op":"delete","record":{"type":"DELETED_FOLLOW_UP_DRAFT","data":{"rowid":7}}},"extra":1})"));
    EXPECT_EQ(event.op, "remove");
    // std::get throws if the tag had selected another record type, so this checks the type too.
    EXPECT_EQ(std::get<records::DeletedFollowUpDraft>(event.value.record).chat_id, std::nullopt);
    EXPECT_EQ(records::make_event_patch(5, "update", RecordTypes{}).path, "/entries/5");
    EXPECT_EQ(records::db_op_name(23), "update");
    EXPECT_EQ(records::db_op_name(9), "delete");
    // A number without a mapping gives "unknown" instead of an error.
    EXPECT_EQ(records::db_op_name(1), "unknown");
}

}  // namespace
