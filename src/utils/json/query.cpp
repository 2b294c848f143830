/*
 * Splits and decodes form-encoded text into pairs, then serves them to record decoding as one flat
 * object. next_key advances the index and clears at_top_, after which the value readers convert
 * the text of the pair just passed; once the pairs run out, at_top_ is set again.
 */
#include "utils/json/query.hpp"

#include "utils/text.hpp"

namespace orvanta::utils::json {
namespace {

std::string decode_component(std::string_view text) {
    std::string plus(text);
    // Plus signs become spaces before the escapes are decoded, so that an escaped plus survives:
    // "a+b%2Bc" gives "a b+c".
    for (char& c : plus)
        if (c == '+') c = ' ';
    return to_valid_utf8(percent_decode(plus));
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a final "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = text::hex_digit_value(text[i + 1]), lo = text::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // The first digit fills the upper four bits: "%2F" gives 2 << 4 | 15 = 47, a
                // slash.
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

QueryPairs parse_form_urlencoded(std::string_view query) {
    QueryPairs pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same
        // text and the loop would not end.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) pairs.emplace_back(decode_component(pair), std::string());
        else pairs.emplace_back(decode_component(pair.substr(0, eq)), decode_component(pair.substr(eq + 1)));
    }
    return pairs;
}

bool QueryReader::read_bool() {
    if (at_top_) invalid_type("a boolean");
    if (value() == "true") return true;
    if (value() == "false") return false;
    data_error("provided string was not `true` or `false`");
}

std::string QueryReader::read_string(std::string_view expected) {
    if (at_top_) invalid_type(expected);
    return value();
}

double QueryReader::read_double() {
    if (at_top_) invalid_type("f64");
    const std::string& text = value();
    double out = 0;
    // from_chars accepts a leading minus but no plus, so a plus is stepped over here.
    const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), out);
    if (text.empty() || ptr != text.data() + text.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range))
        data_error("invalid float literal");
    return out;
}

void QueryReader::begin_object() {
    if (!at_top_ || in_object_) invalid_type("a map");
    in_object_ = true;
}

bool QueryReader::next_key(std::string_view& key) {
    if (index_ >= pairs_.size()) {
        // Back at the top, kind() reports an object again and a type error names a map, not the
        // last value.
        at_top_ = true;
        return false;
    }
    // The index moves past the pair at once, which is why value() looks at index_ - 1 and needs a
    // successful next_key first.
    key = pairs_[index_++].first;
    at_top_ = false;
    return true;
}

void QueryReader::invalid_type(std::string_view expected) const {
    data_error("invalid type: " + (at_top_ ? std::string("map") : describe_string(value())) + ", expected " +
               std::string(expected));
}

void QueryReader::data_error(std::string message) const {
    throw_data_error(std::move(message));
}

void QueryReader::record_error(ValueKind, std::string message) const {
    throw_data_error(std::move(message));
}

}  // namespace orvanta::utils::json
