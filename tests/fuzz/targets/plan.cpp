// The workflow and plan parser, and the edits written back into a plan: a chat id
// written to a step must be read back from that step.

#include <algorithm>

#include "fuzz_support.hpp"
#include "utils/uuid.hpp"
#include "utils/workflow_parser.hpp"

using namespace orvanta;
using utils::workflow::WorkflowParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string in(fuzz::input(data, size));
    static const auto id = *utils::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    fuzz::expected_errors([&] { (void)WorkflowParser::parse(in, "f"); });
    fuzz::expected_errors([&] {
        const auto p = WorkflowParser::parse_plan(in);
        // A few steps: each check reads the whole plan again.
        for (std::size_t i = 0; i < std::min<std::size_t>(p.steps.size(), 4); ++i) {
            const auto marked = WorkflowParser::parse_plan(WorkflowParser::update_step_chat_id_at(in, i, id));
            if (marked.steps.at(i).chat_id != id) fuzz::broken("a step lost the chat id written to it");
        }
        if (!p.steps.empty()) {
            const auto& name = p.steps.front().name;
            (void)WorkflowParser::update_step_chat_id(in, name, id);
            (void)WorkflowParser::clear_step_chat_id(in, name, id);
        }
    });
    fuzz::expected_errors([&] { (void)WorkflowParser::append_step(in, "New", std::string("d")); });
    fuzz::expected_errors([&] { (void)WorkflowParser::delete_step(in, 0); });
    return 0;
}
