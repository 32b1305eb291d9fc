/*
 * Turns single JSON values into C++ values, checking the stored kind first so that a wrong kind
 * becomes an error text instead of a silent conversion. The narrower readers build on the wider
 * ones, and mismatches are worded through describe_json_value. No state is kept between calls.
 */
#include "shell/json_value_readers.h"

#include <fmt/format.h>

#include <limits>

namespace kestavon::desktop {
namespace {

using nlohmann::json;

std::string expected(const char* what, const json& found) {
    return fmt::format("expected {}, found {}", what, describe_json_value(found));
}

}  // namespace

std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "the boolean true" : "the boolean false";
        case json::value_t::number_integer: return fmt::format("the integer {}", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("the integer {}", v.get<std::uint64_t>());
        // dump keeps the fraction, so 1.0 reads "the number 1.0" and shows why an integer reader
        // refused it.
        case json::value_t::number_float: return fmt::format("the number {}", v.dump());
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        // Reached by the library's binary and discarded kinds.
        default: return "an unknown value";
    }
}

ValueResult<std::uint64_t> read_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned; a signed value of 0 or more comes from
    // JSON built in code, such as json(5), and is accepted too.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return rt::err(expected("an unsigned 64-bit integer", v));
}

ValueResult<std::uint32_t> read_u32(const json& v) {
    auto wide = read_u64(v);
    // 4294967296 passes read_u64 but is one above the limit. The error is worded anew, so it names
    // the 32-bit range.
    if (!wide || *wide > std::numeric_limits<std::uint32_t>::max()) {
        return rt::err(expected("an unsigned 32-bit integer", v));
    }
    return static_cast<std::uint32_t>(*wide);
}

ValueResult<std::int64_t> read_i64(const json& v) {
    // is_number_integer is also true for unsigned values, so they are excluded here and
    // range-checked below: 9223372036854775808 is one too large and is refused.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    return rt::err(expected("a signed 64-bit integer", v));
}

ValueResult<bool> read_bool(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return rt::err(expected("true or false", v));
}

ValueResult<std::string> read_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return rt::err(expected("a string", v));
}

ValueResult<std::string> read_variant_tag(const json& value, std::initializer_list<const char*> tags) {
    if (!value.is_object()) return rt::err("expected an object, found " + describe_json_value(value));
    const auto it = value.find("type");
    if (it == value.end()) return rt::err(std::string("missing field `type`"));
    if (!it->is_string()) return rt::err("field `type`: expected a string, found " + describe_json_value(*it));
    const auto& tag = it->get_ref<const std::string&>();
    for (const char* t : tags) {
        // The comparison is exact, including case.
        if (tag == t) return tag;
    }
    std::string list;
    for (const char* t : tags) list += std::string(list.empty() ? "" : ", ") + "`" + t + "`";
    return rt::err("unknown variant `" + tag + "`, expected one of " + list);
}

ValueResult<float> read_f32(const json& v) {
    // Integers are accepted as well and may be rounded: 16777217 becomes 16777216.
    if (v.is_number()) return static_cast<float>(v.get<double>());
    return rt::err(expected("a number", v));
}

}  // namespace kestavon::desktop
