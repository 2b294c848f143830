#include "server/records/query_records.hpp"

namespace orvanta::server::records {

CommitQueryMap parse_query_map(std::string_view query) {
    CommitQueryMap out;
    for (auto& [key, value] : utils::json::parse_form_urlencoded(query)) out[std::move(key)] = std::move(value);
    return out;
}

}  // namespace orvanta::server::records
