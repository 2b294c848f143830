// Uploads: the boundary of a Content-Type (the input's first line) and the parts of the
// multipart body after it. Every part's data must lie inside the body.

#include "fuzz_support.hpp"
#include "server/routes/multipart.hpp"

using namespace orvanta;
namespace routes = server::routes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    const auto nl = in.find('\n');
    const std::string_view content_type = in.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const auto boundary = routes::multipart_boundary(content_type);
    if (!boundary) return 0;
    if (boundary->empty() || boundary->size() > 70) fuzz::broken("a boundary outside 1 to 70 bytes");
    fuzz::expected_errors([&] {
        for (const auto& part : routes::parse_multipart(body, *boundary)) {
            if (part.data.data() < body.data() || part.data.data() + part.data.size() > body.data() + body.size()) {
                fuzz::broken("a part's data outside the body");
            }
        }
    });
    return 0;
}
