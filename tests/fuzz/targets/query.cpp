// Query strings and path segments as the routes decode them: percent escapes, form
// pairs, a query record with fields of every scalar kind, and path parameters
// (split at the first NUL into two segments).

#include <optional>
#include <tuple>

#include "fuzz_support.hpp"
#include "utils/json/path.hpp"
#include "utils/json/query.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

using namespace orvanta;
namespace json = utils::json;

namespace {

// One field per kind of conversion, so a single input can reach them all. The widths differ on
// purpose for range checks: 65536 fits offset but not the 16 bits of limit.
struct Query {
    std::string name;
    std::optional<std::int64_t> offset;
    std::optional<std::uint16_t> limit;
    std::optional<bool> all;
    std::optional<double> ratio;
    std::optional<utils::Uuid> id;

    static constexpr auto json_record() {
        using R = Query;
        return json::record<R>("Query", json::field("name", &R::name).defaulted(),
                               json::field("offset", &R::offset).defaulted(),
                               json::field("limit", &R::limit).defaulted(), json::field("all", &R::all).defaulted(),
                               json::field("ratio", &R::ratio).defaulted(), json::field("id", &R::id).defaulted());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    (void)json::percent_decode(in);
    // Splitting and decoding run outside expected_errors: odd escapes must still give pairs, and
    // an exception here ends the run.
    for (const auto& [key, value] : json::parse_form_urlencoded(in)) {
        if (!utils::text::is_valid_utf8(key) || !utils::text::is_valid_utf8(value)) {
            fuzz::broken("a decoded query pair is not UTF-8");
        }
    }
    // Unlike the loop above, a typed record may refuse its input, for example text where a number
    // belongs.
    fuzz::expected_errors([&] { (void)json::from_query<Query>(in); });

    const auto nul = in.find('\0');
    // "a\0b" gives project_id "a" and name "b". Without a NUL there is one parameter, so the tuple
    // below is decoded with fewer segments than it has elements.
    std::vector<json::PathParam> params{{"project_id", std::string(in.substr(0, nul))}};
    if (nul != std::string_view::npos) params.emplace_back("name", std::string(in.substr(nul + 1)));
    fuzz::expected_errors([&] { (void)json::decode_path<std::tuple<utils::Uuid, std::string>>(params); });
    // The list holds at least project_id, so first(1) is within range for any input, the empty one
    // included.
    fuzz::expected_errors([&] { (void)json::decode_path<std::int64_t>(std::span(params).first(1)); });
    return 0;
}
