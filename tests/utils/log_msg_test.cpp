/*
 * Checks LogMsg by writing each variant out as JSON text, a stored line, a WebSocket frame and an
 * SSE event, then reading the JSON back and comparing messages. Expected texts are either spelled
 * out byte for byte or taken from the JSON library's own dump, so a change in escaping, member
 * order or size accounting shows up here. Patches get the most attention: they can come from a
 * tree, from JSON text or from PatchWriter, and the three must be interchangeable. Copies must
 * share one text and one tree, which is tested by comparing addresses, also across threads. The
 * tests share no state beyond the small add_op helper.
 */
#include "utils/log_msg.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json/record.hpp"

namespace {

using namespace orvanta::utils::log_msg;

// Must stay the same operation as patch_text in FormsOfEachVariant, which expects this tree to be
// written as exactly that text.
Json add_op() { return Json::parse(R"([{"op":"add","path":"/entries/0","value":{"type":"x"}}])"); }

// One message with its expected forms. json is the stored and parsed form, ws the frame sent to
// viewers; among these cases the two differ only for Finished, which is "Finished" in one and
// {"finished":true} in the other.
struct Case {
    const char* name;
    LogMsg msg;
    std::string json;
    // Payload bytes plus a fixed amount per variant: 14 for Stdout and Stderr, 18 for JsonPatch
    // and SessionId, and 16 in total for Finished. "oops" gives 14 + 4 = 18, and the two-byte
    // character gives 16 because bytes are counted, not characters. The 55-byte add patch gives 55
    // + 18 = 73.
    std::size_t cost;
    SseEvent sse;
    std::string ws;
};

TEST(LogMsgTest, FormsOfEachVariant) {
    const std::string patch_text = R"([{"op":"add","path":"/entries/0","value":{"type":"x"}}])";
    const Case cases[] = {
        {"empty stdout", Stdout{""}, R"({"Stdout":""})", 14, {"stdout", ""}, R"({"Stdout":""})"},
        {"stderr", Stderr{"oops"}, R"({"Stderr":"oops"})", 18, {"stderr", "oops"}, R"({"Stderr":"oops"})"},
        {"two-byte char", Stdout{"\xC3\xA9"}, "{\"Stdout\":\"\xC3\xA9\"}", 16, {"stdout", "\xC3\xA9"},
         "{\"Stdout\":\"\xC3\xA9\"}"},
        {"empty patch", JsonPatch{Json::array()}, R"({"JsonPatch":[]})", 20, {"json_patch", "[]"}, R"({"JsonPatch":[]})"},
        {"add patch", JsonPatch{add_op()}, "{\"JsonPatch\":" + patch_text + "}", patch_text.size() + 18,
         {"json_patch", patch_text}, "{\"JsonPatch\":" + patch_text + "}"},
        {"session id", SessionId{"abc"}, R"({"SessionId":"abc"})", 21, {"session_id", "abc"}, R"({"SessionId":"abc"})"},
        {"finished", Finished{}, R"("Finished")", 16, {"finished", ""}, R"({"finished":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.msg.to_json_text(), c.json);
        EXPECT_EQ(c.msg.approx_bytes(), c.cost);
        EXPECT_EQ(c.msg.to_sse_event(), c.sse);
        // The name and data can be had without building an event, and must agree with the event
        // that to_sse_event builds.
        EXPECT_EQ(c.msg.sse_event_name(), c.sse.event);
        EXPECT_EQ(c.msg.sse_data(), c.sse.data);
        EXPECT_EQ(c.msg.to_ws_message_unchecked(), c.ws);
        EXPECT_EQ(LogMsg::from_json_text(c.json), c.msg);
        EXPECT_EQ(orvanta::utils::json::from_text<LogMsg>(c.json), c.msg);
        // Both sides go through dump, so the trees are compared as text, member order included.
        EXPECT_EQ(orvanta::utils::json::to_json(c.msg).dump(), Json::parse(c.json).dump());
    }
}

TEST(LogMsgTest, EscapedTextStaysOneStoredLine) {
    const LogMsg m = Stdout{"say \"hi\"\\\nnext"};
    const std::string line = m.to_stored_line();
    EXPECT_EQ(line, "{\"Stdout\":\"say \\\"hi\\\"\\\\\\nnext\"}\n");
    // The newline inside the payload is written as a backslash and an n, so the one real newline
    // is the terminator. A log read line by line depends on this.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // The line is passed with its newline still on, so the reader has to accept trailing
    // whitespace.
    EXPECT_EQ(LogMsg::from_json_text(line), m);
}

TEST(LogMsgTest, OperationsAreWrittenWithOpFirst) {
    Json op = Json::object();
    op["path"] = "/entries/1";
    op["value"] = 1;
    // Set last on purpose: the text must still begin with "op", followed by path and value.
    op["op"] = "replace";
    const LogMsg m = JsonPatch{Json::array({op})};
    EXPECT_EQ(m.to_json_text(), R"({"JsonPatch":[{"op":"replace","path":"/entries/1","value":1}]})");
}

TEST(LogMsgTest, UnwritablePatchIsAbsorbed) {
    // A patch holding bytes that are not UTF-8 cannot be written as JSON.
    const LogMsg m = JsonPatch{Json::array({Json{{"op", "add"}, {"path", "/x"}, {"value", std::string("\xFF")}}})};
    // The patch counts as the empty array it is shown as: 18 + 2 bytes of "[]" = 20.
    EXPECT_EQ(m.approx_bytes(), 20u);
    EXPECT_EQ(m.to_sse_event(), (SseEvent{"json_patch", "[]"}));
    // The frame form reports the failure in its own text instead of throwing, so a sender gets
    // something it can send.
    EXPECT_EQ(m.to_ws_message_unchecked(), R"({"error":"serialization_failed"})");
    EXPECT_EQ(m.sse_data(), "[]");
    // The absorbed failure is not taken for the message's JSON text.
    EXPECT_THROW(m.to_json_text(), Json::type_error);
    // Storing throws as well, so the error object cannot end up in a log in place of the message.
    EXPECT_THROW(m.to_stored_line(), Json::type_error);
}

TEST(LogMsgTest, CopiesShareOneWrittenText) {
    const LogMsg original = JsonPatch{add_op()};
    const LogMsg copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    const std::string_view frame = copy.to_ws_message_unchecked();
    // Compares addresses, not contents: two separately written texts would be equal too, and would
    // hide a lost share.
    EXPECT_EQ(frame.data(), original.to_ws_message_unchecked().data());
    // The SSE data is the operation array inside that same text.
    const auto data = original.sse_data();
    // The prefix {"JsonPatch": is 13 bytes and one brace closes the frame, so the array is a view
    // into the middle. Such views need a message holding the text to stay alive, as both do here.
    EXPECT_GE(data.data(), frame.data());
    EXPECT_LE(data.data() + data.size(), frame.data() + frame.size());
    // The cost is not the frame's length: a 55-byte array costs 73, while its frame is 55 + 14 =
    // 69 bytes.
    EXPECT_EQ(original.approx_bytes(), data.size() + 18);
    EXPECT_EQ(copy.to_json_text(), frame);
}

TEST(LogMsgTest, FirstWriteFromManyThreadsGivesOneText) {
    for (int round = 0; round < 20; ++round) {
        // A new message each round, since only the first call on a message can race to produce its
        // text.
        const LogMsg msg = JsonPatch{add_op()};
        constexpr int kThreads = 8;
        // Sized before the threads start, so that each writes its own slot without a lock and
        // nothing is reallocated under them.
        std::vector<std::string_view> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread has its own copy, which goes away with the thread's function. The views
            // stay valid after that because msg holds the same text.
            threads.emplace_back([&seen, t, copy = msg] { seen[t] = copy.to_ws_message_unchecked(); });
        }
        for (auto& th : threads) th.join();
        for (const auto s : seen) ASSERT_EQ(s.data(), seen[0].data());
        EXPECT_EQ(seen[0], msg.to_json_text());
    }
}

TEST(LogMsgTest, MovedFromMessageIsTheEndMarker) {
    LogMsg a = Stdout{"x"};
    LogMsg b = std::move(a);
    // A moved-from message remains a usable value, equal in kind to a default-constructed one,
    // rather than an empty shell.
    EXPECT_TRUE(a.is<Finished>());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b, LogMsg(Stdout{"x"}));
    a = b;
    // Giving b a new value must not reach a, although a was assigned from it and may share its
    // contents.
    b = LogMsg(Stderr{"y"});
    EXPECT_EQ(a, LogMsg(Stdout{"x"}));
    EXPECT_EQ(b.to_ws_message_unchecked(), R"({"Stderr":"y"})");
    EXPECT_EQ(LogMsg().to_json_text(), R"("Finished")");
}

// The patch text is written by our own writer; it must be byte for byte the library's
// compact dump (with "op" first), and as strict about UTF-8.
TEST(LogMsgTest, PatchTextIsTheLibrarysCompactDump) {
    const char* samples[] = {
        R"([])",
        R"([{"op":"add","path":"/entries/0","value":{"type":"NORMALIZED_ENTRY","content":"plain text"}}])",
        R"([{"op":"replace","path":"/a~1b/~0c","value":[1,-2,18446744073709551615,-9223372036854775808,0]}])",
        R"([{"op":"add","path":"/x","value":[true,false,null,{},[],"",{"k":[{}]}]}])",
        R"([{"op":"add","path":"/f","value":[0.1,-1.5e300,3.0,1e-7]}])",
        R"([{"op":"add","path":"/s","value":"quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f"}])",
        R"([{"op":"add","path":"/c","value":"\u0001\u001f\u007f \u00e9 \u4e2d \ud83d\ude00"}])",
        R"([{"op":"add","path":"/\u00e9","value":{"cl\u00e9":"v"}}])",
        R"([1,"not an operation",{"no op":1}])",
        R"({"not":"an array"})",
    };
    for (const char* sample : samples) {
        SCOPED_TRACE(sample);
        const Json patch = Json::parse(sample);
        const std::string expected = patch.dump(-1, ' ', false, Json::error_handler_t::strict);
        EXPECT_EQ(patch_to_text(patch), expected);
        const LogMsg m = JsonPatch{patch};
        EXPECT_EQ(m.sse_data(), expected);
        EXPECT_EQ(m.to_json_text(), "{\"JsonPatch\":" + expected + "}");
    }
    // Every control character, one by one.
    for (int c = 0; c < 0x20; ++c) {
        // The explicit length of 1 keeps the zero byte, which a C string would lose. The x after
        // it shows that plain text resumes properly after the escape.
        const Json patch = Json::array({Json{{"op", "add"}, {"path", "/c"}, {"value", std::string(1, char(c)) + "x"}}});
        EXPECT_EQ(patch_to_text(patch), patch.dump()) << c;
    }
    // Bytes that are not UTF-8 (a stray byte, a cut sequence, a surrogate, an overlong
    // form), in a value and in a key.
    for (const std::string& bad : {std::string("\xFF"), std::string("ok \xC3"), std::string("\xED\xA0\x80"),
                                  std::string("\xC0\xAF")}) {
        const Json in_value = Json::array({Json{{"op", "add"}, {"path", "/x"}, {"value", bad}}});
        EXPECT_THROW(patch_to_text(in_value), Json::type_error);
        Json op = Json::object();
        op["op"] = "add";
        // Keys take the same check as values; a writer that tested values alone would let this one
        // through.
        op[bad] = 1;
        EXPECT_THROW(patch_to_text(Json::array({op})), Json::type_error);
    }
}

// A patch is kept as its text; its operations are read back on request, once for all
// copies and threads, equal to what was pushed (members with "op" first), and equal
// messages stay equal whichever way they were made.
TEST(LogMsgTest, PatchOperationsReadBackFromTheKeptText) {
    Json op = Json::object();
    op["path"] = "/entries/3";
    op["op"] = "replace";
    op["value"] = Json::parse(R"({"n":[1,-2,0.5,18446744073709551615],"s":"\u00e9\n","z":null})");
    const Json pushed = Json::array({op});
    const LogMsg msg = JsonPatch{pushed};

    constexpr int kThreads = 8;
    std::vector<const JsonPatch*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The pointers outlive the threads' copies because the tree is shared with msg, which is
        // still alive when they are read.
        threads.emplace_back([&seen, t, copy = msg] { seen[t] = copy.get_if<JsonPatch>(); });
    }
    for (auto& th : threads) th.join();
    for (const auto* p : seen) ASSERT_EQ(p, seen[0]);
    const Json& back = seen[0]->patch;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].begin().key(), "op");
    EXPECT_EQ(back[0]["path"], "/entries/3");
    EXPECT_EQ(back[0]["value"], op["value"]);
    EXPECT_EQ(back.dump(), patch_to_text(pushed));

    EXPECT_EQ(msg.to_json(), Json::parse(msg.to_json_text()));
    EXPECT_EQ(msg, LogMsg(JsonPatch{pushed}));
    EXPECT_EQ(msg, LogMsg::from_json_text(msg.to_json_text()));
    EXPECT_FALSE(msg == LogMsg(JsonPatch{add_op()}));
    // The same characters as output are a different message: the variant counts in equality, not
    // just the text.
    EXPECT_FALSE(msg == LogMsg(Stdout{msg.to_json_text()}));
    EXPECT_EQ(LogMsg(Stdout{"a"}).get_if<JsonPatch>(), nullptr);

    // A patch that cannot be written keeps its tree, which is what it reads back.
    const Json unwritable = Json::array({Json{{"op", "add"}, {"path", "/x"}, {"value", std::string("\xFF")}}});
    const LogMsg kept = JsonPatch{unwritable};
    ASSERT_NE(kept.get_if<JsonPatch>(), nullptr);
    EXPECT_EQ(kept.get_if<JsonPatch>()->patch, unwritable);
    // Neither message has a JSON text to compare, so equality here has to rest on the kept trees.
    EXPECT_EQ(kept, LogMsg(JsonPatch{unwritable}));
    EXPECT_FALSE(kept == msg);
}

// A patch written as text by its producer is the same message, byte for byte and in
// every form, as the one made from the tree of that patch.
TEST(LogMsgTest, WrittenPatchEqualsThePatchOfItsTree) {
    struct Op {
        std::string op, path;
        // Left empty for an operation without a value member, which is not the same as a JSON null
        // value.
        std::optional<Json> value;
    };
    const std::vector<std::vector<Op>> cases = {
        {},
        {{"add", "/entries/12", Json::parse(R"({"type":"NORMALIZED_ENTRY","content":{"content":"t\n\"q\""}})")}},
        {{"remove", "/entries/0", std::nullopt}},
        {{"replace", "/a~1b/\u00e9 \"q\"", Json::parse(R"([1,-2,null,true,"\u4e2d"])")}, {"remove", "/x", std::nullopt}},
        {{"add", "/s", Json("tab\t ctl \u0001")}, {"add", "/n", Json(18446744073709551615u)}, {"add", "/e", Json::object()}},
    };
    for (const auto& ops : cases) {
        Json tree = Json::array();
        PatchWriter writer;
        for (const auto& o : ops) {
            Json op = Json::object();
            op["op"] = o.op;
            op["path"] = o.path;
            if (o.value) {
                op["value"] = *o.value;
                std::string value;
                append_json(value, *o.value);
                // The value is passed as finished JSON text, while the path is passed raw: the
                // writer has to escape the quotes in it and leave ~1 as it stands.
                writer.op(o.op, o.path, value);
            } else {
                writer.op(o.op, o.path);
            }
            tree.push_back(std::move(op));
        }
        const LogMsg written = writer.finish();
        const LogMsg built = JsonPatch{tree};
        SCOPED_TRACE(tree.dump());
        EXPECT_EQ(written.to_ws_message_unchecked(), built.to_ws_message_unchecked());
        EXPECT_EQ(written.sse_data(), tree.dump());
        EXPECT_EQ(written.approx_bytes(), built.approx_bytes());
        EXPECT_EQ(written, built);
        ASSERT_NE(written.get_if<JsonPatch>(), nullptr);
        EXPECT_EQ(written.get_if<JsonPatch>()->patch, tree);
        // The writer starts afresh after each message.
        EXPECT_EQ(writer.finish().sse_data(), "[]");
    }
    std::string out;
    append_json_string(out, "a\"\\\x01\xC3\xA9");
    EXPECT_EQ(out, Json("a\"\\\x01\xC3\xA9").dump());
    // Only the exception is checked; what out holds after it is left open.
    EXPECT_THROW(append_json_string(out, "\xFF"), Json::type_error);
}

// Plain bytes are passed over a word at a time: a byte that needs escaping or a check
// is found wherever it falls in a word, and in a tail shorter than one.
TEST(LogMsgTest, EscapesFindEveryByteThatNeedsItWhereverItFalls) {
    // Includes bytes that must pass unchanged, such as DEL, a space and whole multi-byte
    // characters, so escaping too much fails as well.
    const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "\xC3\xA9", "\xE2\x9C\x93"};
    for (const auto& special : specials) {
        // 19 plain bytes give 20 places to insert. With eight-byte words that covers two full
        // words and a three-byte tail, with the special byte at every offset.
        for (std::size_t at = 0; at <= 19; ++at) {
            std::string text(19, 'a');
            text.insert(at, special);
            std::string out;
            append_json_string(out, text);
            EXPECT_EQ(out, Json(text).dump()) << at;
            std::string bad = text;
            // Put in front of the special character, never inside it, so the \xFF is the one
            // invalid byte.
            bad.insert(at, "\xFF");
            EXPECT_THROW(append_json_string(out, bad), Json::type_error) << at;
        }
    }
}

TEST(LogMsgTest, TextPayloadsWithStrayBytesAreReplacedNotRejected) {
    // The stray byte becomes U+FFFD, written EF BF BD, whereas a patch with such a byte throws.
    // The literals are split because a hex escape would otherwise swallow the b.
    EXPECT_EQ(LogMsg(Stdout{"a\xFF" "b"}).to_json_text(), "{\"Stdout\":\"a\xEF\xBF\xBD" "b\"}");
    EXPECT_EQ(LogMsg(Stderr{"tab\there \xC3\xA9"}).to_json_text(), "{\"Stderr\":\"tab\\there \xC3\xA9\"}");
}

TEST(LogMsgTest, SseWireForm) {
    EXPECT_EQ(LogMsg(Stdout{"a\nb"}).to_sse_event().to_wire(), "event: stdout\ndata: a\ndata: b\n\n");
    // \r\n counts as one line break and a lone \r as another, so "a\r\nb\rc" gives three data
    // lines. A raw break left in the data would corrupt the event's framing.
    EXPECT_EQ(LogMsg(Stdout{"a\r\nb\rc"}).to_sse_event().to_wire(), "event: stdout\ndata: a\ndata: b\ndata: c\n\n");
    // Empty data writes no data line at all, only the event name and the blank line that ends the
    // event.
    EXPECT_EQ(LogMsg(Finished{}).to_sse_event().to_wire(), "event: finished\n\n");
    EXPECT_EQ(LogMsg(Stdout{""}).to_sse_event().to_wire(), "event: stdout\n\n");
}

TEST(LogMsgTest, ReadingRejectsOtherForms) {
    // In order: an unknown bare string, a payload of the wrong type, a patch that is not an array,
    // two variants at once, an unknown variant, a wrong top-level type, and text that is not JSON.
    for (const char* bad : {R"("Started")", R"({"Stdout":1})", R"({"JsonPatch":{}})", R"({"Stdout":"a","Stderr":"b"})",
                            R"({"Other":"x"})", "[]", "not json"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(LogMsg::from_json_text(bad), LogMsgParseError);
    }
    // Through the generic JSON layer, a bad message surfaces as that layer's own error type.
    EXPECT_THROW(orvanta::utils::json::from_text<LogMsg>(R"({"Other":"x"})"), orvanta::utils::json::DecodeError);
}

}  // namespace

namespace {

// A notice of the server's travels as standard error, is stored as a line of its own
// kind, and shows as its text alone; output text never passes for one.
TEST(LogMsgTest, ANoticeIsStoredAsItsOwnKindAndShownAsItsText) {
    const Notice notice{Notice::Kind::System, "2026-01-02T03:04:05Z", "The nested repository n/ was left out"};
    const LogMsg m(notice_message(notice));
    ASSERT_TRUE(m.is<Stderr>());
    EXPECT_EQ(read_notice(m.get_if<Stderr>()->text), notice);
    // Viewers get a plain Stderr frame; the kind and timestamp appear only in the stored line.
    EXPECT_EQ(m.to_ws_message_unchecked(), R"({"Stderr":"The nested repository n/ was left out"})");
    EXPECT_EQ(m.sse_data(), notice.text);
    const std::string stored = m.to_stored_line();
    EXPECT_EQ(stored,
              R"({"Notice":{"kind":"system","timestamp":"2026-01-02T03:04:05Z","text":"The nested repository n/ was left out"}})"
              "\n");
    // Reading the Notice line gives back the Stderr message it came from, so the kind and
    // timestamp survive storage.
    EXPECT_EQ(LogMsg::from_json_text(stored), m);
    EXPECT_EQ(Json::parse(m.to_json_text()), m.to_json());

    // Output holding the text, or any other shape of line, is output.
    EXPECT_FALSE(read_notice("The nested repository n/ was left out"));
    EXPECT_FALSE(is_notice("\u2063notice\u2063Stext"));
    // The payload is a string that merely looks like a stored notice. Only a Notice key at the top
    // level makes one.
    EXPECT_FALSE(is_notice(LogMsg::from_json_text(R"({"Stderr":"{\"Notice\":{}}"})").get_if<Stderr>()->text));
    EXPECT_THROW(LogMsg::from_json_text(R"({"Notice":{"kind":"loud","timestamp":"t","text":"x"}})"), LogMsgParseError);
    // The timestamp is required; a missing one is an error, not an empty default.
    EXPECT_THROW(LogMsg::from_json_text(R"({"Notice":{"kind":"error","text":"x"}})"), LogMsgParseError);
}

}  // namespace
