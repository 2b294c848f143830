#include "server/records/project_records.hpp"

namespace orvanta::db::models {

utils::json::Json SpotlightItemCodec::encode(const SpotlightItem& item) {
    utils::json::Json out = utils::json::Json::object();
    std::visit(
        [&](const TaskSpotlightItem& task) {
            out["type"] = "task";
            utils::json::write_fields(task, out);
        },
        item.value);
    return out;
}

}  // namespace orvanta::db::models
