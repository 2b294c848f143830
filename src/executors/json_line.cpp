/*
 * Parses one line of JSON into a DOM while recording which objects repeat a member.
 * parse_json_line checks the length, then lets nlohmann's SAX parser drive DomBuilder, which fills
 * the result's value and duplicate list through references. A callback that returns false stops
 * the parse, and the builder's error text becomes the JsonSyntaxError. has_duplicate_member later
 * finds an object by the address of its storage, so it must be asked about nodes of the same
 * ParsedJson and not about copies.
 */
#include "executors/json_line.hpp"

#include <algorithm>

namespace orvanta::executors {

namespace {

constexpr std::size_t kObjectReserve = 6;

// Builds the DOM as nlohmann's own DOM builder does, noting objects with repeated keys.
class DomBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    DomBuilder(Json& root, std::vector<const Json::object_t*>& dups, std::size_t max_depth)
        : root_(root), dups_(dups), max_depth_(max_depth) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        if (too_deep()) return false;
        Json* obj = put(Json::value_t::object);
        // Growing a map of ordered keys copies every key; most objects here are small.
        obj->get_ref<Json::object_t&>().reserve(kObjectReserve);
        // The pointer stays valid while this object is open, because its parent gets no new entry
        // until end_object pops it.
        stack_.push_back(obj);
        return true;
    }
    // The name is inserted at once, and pending_ marks where the next value goes. If the map did
    // not grow, the name was there already: {"a":1,"b":2,"a":3} keeps a in first place with the
    // value 3, and the object is noted once.
    bool key(string_t& k) {
        auto& map = stack_.back()->get_ref<Json::object_t&>();
        const std::size_t before = map.size();
        pending_ = &(*stack_.back())[k];
        if (map.size() == before) {
            const auto* storage = &map;
            if (std::find(dups_.begin(), dups_.end(), storage) == dups_.end()) dups_.push_back(storage);
            *pending_ = nullptr;
        }
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (too_deep()) return false;
        Json* arr = put(Json::value_t::array);
        stack_.push_back(arr);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // stack_ holds the containers already open, without the new one: with a limit of 2, [[1]]
    // passes and the third bracket of [[[1]]] is refused.
    bool too_deep() {
        if (stack_.size() < max_depth_) return false;
        error_ = "recursion limit exceeded";
        return true;
    }

    template <class V>
    Json* put(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json* top = stack_.back();
        if (top->is_array()) {
            auto& arr = top->get_ref<Json::array_t&>();
            arr.emplace_back(std::forward<V>(v));
            return &arr.back();
        }
        *pending_ = Json(std::forward<V>(v));
        return pending_;
    }

    Json& root_;
    std::vector<const Json::object_t*>& dups_;
    std::size_t max_depth_;
    std::vector<Json*> stack_;
    // Usable only from key() to the value that follows; keys of a nested object point it
    // elsewhere, and the outer object's next key() sets it anew.
    Json* pending_ = nullptr;
    std::string error_;
};

}  // namespace

bool ParsedJson::has_duplicate_member(const Json& object) const {
    if (!object.is_object()) return false;
    const auto* storage = &object.get_ref<const Json::object_t&>();
    return std::find(duplicates_.begin(), duplicates_.end(), storage) != duplicates_.end();
}

std::string line_too_long_message(std::size_t size) {
    return "line of " + std::to_string(size) + " bytes is longer than the limit of " + std::to_string(kMaxLineBytes) +
           " bytes";
}

ParsedJson parse_json_line(std::string_view text, std::size_t max_depth) {
    if (text.size() > kMaxLineBytes) throw JsonSyntaxError(line_too_long_message(text.size()));
    ParsedJson out;
    DomBuilder builder(out.value, out.duplicates_, max_depth);
    // The final true asks for strict parsing, so text after the value is an error too.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok) throw JsonSyntaxError(builder.error().empty() ? "invalid JSON" : builder.error());
    return out;
}

}  // namespace orvanta::executors
