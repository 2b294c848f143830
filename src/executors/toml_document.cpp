/*
 * Converts TOML text to JSON and back, and can rewrite an existing file while disturbing little of
 * it. Reading parses into a tree whose tables keep file order and walks that tree into JSON.
 * Writing parses the original, if there is one, merges the JSON into its tree so that untouched
 * values keep their comments, and prints the result with a section writer that works recursively.
 * Failures of the TOML library are turned into ExecutorError at the two public functions.
 */
#include "executors/toml_document.hpp"

#include <cstdint>
#include <limits>
#include <list>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <toml.hpp>

#include "executors/error.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::toml_document {
namespace {

using utils::json::Json;

// A table that keeps its keys in file order, so that a rewritten file keeps its layout.
template <class K, class V, class... Unused>
class OrderedTable {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using container_type = std::list<value_type>;
    using iterator = typename container_type::iterator;
    using const_iterator = typename container_type::const_iterator;
    using size_type = std::size_t;

    OrderedTable() = default;
    OrderedTable(const OrderedTable&) = default;
    OrderedTable(OrderedTable&&) noexcept = default;
    OrderedTable& operator=(OrderedTable&&) noexcept = default;
    // The keys are const, so a copy is built whole rather than assigned node by node.
    OrderedTable& operator=(const OrderedTable& o) {
        if (this != &o) {
            // Copied before anything changes, so a throw leaves this table as it was. The old
            // entries die only at the end of the block, so `o` may even lie inside this table.
            container_type copy(o.items_);
            items_.swap(copy);
        }
        return *this;
    }
    OrderedTable(std::initializer_list<value_type> init) {
        // Goes through insert, so of two entries with the same key the first is kept.
        for (const auto& kv : init) insert(kv);
    }
    template <class It>
    OrderedTable(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const_iterator cbegin() const { return items_.cbegin(); }
    const_iterator cend() const { return items_.cend(); }
    size_type size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    // A linear search: the list has no index, so each lookup costs time in proportion to the
    // table's size.
    iterator find(const K& k) {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == k) return it;
        return items_.end();
    }
    const_iterator find(const K& k) const {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == k) return it;
        return items_.end();
    }
    size_type count(const K& k) const { return find(k) == end() ? 0 : 1; }
    bool contains(const K& k) const { return count(k) == 1; }

    V& at(const K& k) {
        auto it = find(k);
        if (it == end()) throw std::out_of_range("key not found in table");
        return it->second;
    }
    const V& at(const K& k) const {
        auto it = find(k);
        if (it == end()) throw std::out_of_range("key not found in table");
        return it->second;
    }
    // A missing key is added at the end with a default value, as in the standard maps.
    V& operator[](const K& k) {
        auto it = find(k);
        if (it != end()) return it->second;
        items_.emplace_back(k, V{});
        return items_.back().second;
    }

    // An existing key is left unchanged and its position returned with false; a new one goes to
    // the end, which is what keeps file order.
    std::pair<iterator, bool> insert(const value_type& kv) {
        auto it = find(kv.first);
        if (it != end()) return {it, false};
        items_.push_back(kv);
        return {std::prev(items_.end()), true};
    }
    std::pair<iterator, bool> insert(value_type&& kv) {
        auto it = find(kv.first);
        if (it != end()) return {it, false};
        items_.push_back(std::move(kv));
        return {std::prev(items_.end()), true};
    }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        // The pair is built before the key is looked up, so moved arguments are used up even when
        // the key already exists.
        return insert(value_type(std::forward<Args>(args)...));
    }
    // Gives the entry after the erased one, which lets merge erase while it walks.
    iterator erase(const_iterator it) { return items_.erase(it); }
    size_type erase(const K& k) {
        auto it = find(k);
        if (it == end()) return 0;
        items_.erase(it);
        return 1;
    }

    // Order counts: tables with the same entries in a different order are not equal.
    friend bool operator==(const OrderedTable& a, const OrderedTable& b) { return a.items_ == b.items_; }
    friend bool operator!=(const OrderedTable& a, const OrderedTable& b) { return !(a == b); }

private:
    // List nodes never move, so const keys are no obstacle and references to other entries survive
    // an insert or erase.
    container_type items_;
};

using Value = toml::basic_value<toml::preserve_comments, OrderedTable, std::vector>;
using Table = typename Value::table_type;
using Array = typename Value::array_type;

Value parse(std::string_view text) {
    std::istringstream in{std::string(text)};
    // The file name only labels the parser's error messages; no file is opened.
    return toml::parse<toml::preserve_comments, OrderedTable, std::vector>(in, "config.toml");
}

bool blank(std::string_view text) { return utils::text::trim(text).empty(); }

template <class T>
std::string text_of(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

Json value_to_json(const Value& v) {
    switch (v.type()) {
    case toml::value_t::boolean: return Json(v.as_boolean());
    case toml::value_t::integer: return Json(static_cast<std::int64_t>(v.as_integer()));
    case toml::value_t::floating: return Json(static_cast<double>(v.as_floating()));
    case toml::value_t::string: return Json(v.as_string().str);
    // JSON has no date type, so the date goes out as text. merge compares in this same form, so a
    // file's 1979-05-27 matches the JSON string "1979-05-27" and stays a date there.
    case toml::value_t::offset_datetime: return Json(text_of(v.as_offset_datetime()));
    case toml::value_t::local_datetime: return Json(text_of(v.as_local_datetime()));
    case toml::value_t::local_date: return Json(text_of(v.as_local_date()));
    case toml::value_t::local_time: return Json(text_of(v.as_local_time()));
    case toml::value_t::array: {
        Json out = Json::array();
        for (const auto& e : v.as_array()) out.push_back(value_to_json(e));
        return out;
    }
    case toml::value_t::table: {
        Json out = Json::object();
        for (const auto& [k, e] : v.as_table()) out[k] = value_to_json(e);
        return out;
    }
    case toml::value_t::empty: break;
    }
    return Json(nullptr);
}

// Marked as never returning, so json_to_value may end its switch without a value.
[[noreturn]] void unsupported(const std::string& what) { throw ExecutorError::toml_serialize(what); }

Value json_to_value(const Json& j) {
    switch (j.type()) {
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(static_cast<toml::integer>(j.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
        // TOML integers are signed here: 9223372036854775807 still fits, while one more is refused
        // instead of wrapping to a negative number.
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            unsupported("integer " + std::to_string(u) + " is out of range for TOML");
        return Value(static_cast<toml::integer>(u));
    }
    case Json::value_t::number_float: return Value(static_cast<toml::floating>(j.get<double>()));
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
        Array out;
        for (const auto& e : j) {
            if (e.is_null()) unsupported("unsupported None value: TOML has no null inside an array");
            out.push_back(json_to_value(e));
        }
        return Value(std::move(out));
    }
    case Json::value_t::object: {
        Table out;
        for (const auto& [k, e] : j.items()) {
            // TOML has no null; leaving the member out would drop a setting unasked.
            if (e.is_null()) unsupported("unsupported None value for key " + k);
            out.insert({k, json_to_value(e)});
        }
        return Value(std::move(out));
    }
    // Reached for a null passed in directly; nulls inside arrays and objects are refused above
    // with a more exact message.
    case Json::value_t::null: unsupported("unsupported None value");
    default: unsupported("unsupported JSON value");
    }
}

// Changes `dst` into `src`, keeping what `src` does not change as it was in the file.
void merge(Value& dst, const Json& src) {
    if (src.is_object() && dst.is_table()) {
        Table& table = dst.as_table();
        // Dropped keys go first, then kept keys are merged where they stand and new ones appended.
        // A file with a=1, b=2, c=3 and a document with c=3, a=5, d=4 give a=5, c=3, d=4: the
        // file's order wins over the document's.
        for (auto it = table.begin(); it != table.end();) {
            if (src.find(it->first) == src.end()) it = table.erase(it);
            else ++it;
        }
        for (const auto& [k, e] : src.items()) {
            // Checked here so that the error can name the key, also when the key exists in the
            // file.
            if (e.is_null()) unsupported("unsupported None value for key " + k);
            auto it = table.find(k);
            if (it != table.end()) merge(it->second, e);
            else table.insert({k, json_to_value(e)});
        }
        return;
    }
    // An equal value is not touched at all, which is how its comments survive. Arrays are compared
    // and replaced whole, so one changed element rebuilds them all.
    if (value_to_json(dst) == src) return;
    Value fresh = json_to_value(src);
    // Taken over before `dst` is overwritten, so a changed value keeps the comments attached to
    // it.
    fresh.comments() = dst.comments();
    dst = std::move(fresh);
}

bool is_section(const Value& v) {
    if (v.is_table()) return true;
    // An empty array must count as a plain value and be written as `key = []`; as a section it
    // would have no element to print a header for, and the key would vanish.
    if (!v.is_array() || v.as_array().empty()) return false;
    for (const auto& e : v.as_array())
        if (!e.is_table()) return false;
    return true;
}

void write_comments(std::string& out, const Value& v) {
    // The stored text lacks its leading number sign, which is put back here.
    for (const auto& c : v.comments()) out += "#" + c + "\n";
}

// One value on one line: lists and tables inside it inline, long text never wrapped.
std::string format_inline(const Value& v) {
    // The largest possible width keeps the formatter from breaking lines; trailing line feeds go
    // because write_body adds its own.
    std::string text = toml::format(v, std::numeric_limits<std::size_t>::max());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Declared ahead because the two writers call each other. `path` holds the keys down to the
// current table, and each call leaves it as it found it.
void write_body(std::string& out, const Value& table, std::vector<toml::key>& path);

void write_section(std::string& out, const Value& table, std::vector<toml::key>& path) {
    bool has_plain = false, has_sections = false;
    // If `a` holds only the table `b`, just [a.b] is printed, which implies `a`. An empty table
    // has neither kind of entry and gets its header, or it would be lost when the file is read
    // again.
    for (const auto& [k, v] : table.as_table()) (is_section(v) ? has_sections : has_plain) = true;
    // A header that would hold nothing is left implicit, as people write such files.
    if (has_plain || !has_sections || !table.comments().empty()) {
        if (!out.empty()) out += "\n";
        write_comments(out, table);
        out += "[" + toml::format_keys(path) + "]\n";
    }
    write_body(out, table, path);
}

void write_body(std::string& out, const Value& table, std::vector<toml::key>& path) {
    // Plain values must come before any section, because a key after a header belongs to that
    // header. With t={x=1} stored before a=2, the output is `a = 2` and then [t]; the other way
    // round `a` would be read as t.a.
    for (const auto& [k, v] : table.as_table()) {
        if (is_section(v)) continue;
        write_comments(out, v);
        out += toml::format_key(k) + " = " + format_inline(v) + "\n";
    }
    for (const auto& [k, v] : table.as_table()) {
        if (!is_section(v)) continue;
        path.push_back(k);
        if (v.is_table()) {
            write_section(out, v, path);
        } else {
            for (const auto& element : v.as_array()) {
                if (!out.empty()) out += "\n";
                write_comments(out, element);
                // Written for every element, even an empty one, since each header starts a new
                // element. Sections printed by the call below attach to the element last opened.
                out += "[[" + toml::format_keys(path) + "]]\n";
                write_body(out, element, path);
            }
        }
        path.pop_back();
    }
}

// The document with every table as a section of its own, keys in document order.
std::string serialize(const Value& root) {
    std::string out;
    write_comments(out, root);
    std::vector<toml::key> path;
    // The root has no header, so its body is written directly with an empty path.
    write_body(out, root, path);
    return out;
}

}  // namespace

Json to_json(std::string_view toml_text) {
    if (blank(toml_text)) return Json::object();
    try {
        return value_to_json(parse(toml_text));
    } catch (const std::exception& e) {
        throw ExecutorError::toml_deserialize(e.what());
    }
}

std::string from_json(const Json& doc, std::optional<std::string_view> original) {
    // Refused up front, as merge would otherwise replace the root table with a value that has no
    // sections to write.
    if (!doc.is_object()) unsupported("a TOML document must be a table");
    // With no usable original, merge starts from an empty table and adds every key in the
    // document's order.
    Value root(Table{});
    if (original && !blank(*original)) {
        try {
            root = parse(*original);
        } catch (const std::exception&) {
            // An unreadable original has nothing to keep; the caller keeps a copy of it.
            root = Value(Table{});
        }
    }
    // Stands outside the try blocks, so the ExecutorError raised for an unsupported value reaches
    // the caller unchanged and is not wrapped twice.
    merge(root, doc);
    try {
        return serialize(root);
    } catch (const std::exception& e) {
        throw ExecutorError::toml_serialize(e.what());
    }
}

}  // namespace orvanta::executors::toml_document
