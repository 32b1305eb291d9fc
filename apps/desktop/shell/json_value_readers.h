#pragma once
// Strict readers of single JSON values for command arguments and the values
// inside them. nlohmann-json's get<>() converts silently (−1 to a huge
// unsigned, 1.5 to 1), so each reader checks the value's kind first. The
// error is a description of the mismatch ("expected an unsigned 32-bit
// integer, found the number 1.5").

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace kestavon::desktop {

template <class T>
using ValueResult = rt::Result<T, std::string>;

// "null", "the boolean true", "the integer -1", "the number 1.5", "a string",
// "an array", "an object".
std::string describe_json_value(const nlohmann::json& value);

// A JSON integer from 0 to 2^64 − 1 (no fraction, no exponent).
ValueResult<std::uint64_t> read_u64(const nlohmann::json& value);
// A JSON integer from 0 to 2^32 − 1.
ValueResult<std::uint32_t> read_u32(const nlohmann::json& value);
// A JSON integer from −2^63 to 2^63 − 1.
ValueResult<std::int64_t> read_i64(const nlohmann::json& value);
// true or false only.
ValueResult<bool> read_bool(const nlohmann::json& value);
// A JSON string only.
ValueResult<std::string> read_text(const nlohmann::json& value);
// Any JSON number, as the nearest single-precision float.
ValueResult<float> read_f32(const nlohmann::json& value);

// The tag of a variant tagged by "type": the value must be an object whose
// member "type" is a string spelled exactly as one of `tags`.
ValueResult<std::string> read_variant_tag(const nlohmann::json& value, std::initializer_list<const char*> tags);

// A required member of an object, read with `reader`; the error names the
// member: "field `x`: expected …" or "missing field `x`".
template <class Reader>
auto read_field(const nlohmann::json& object, const char* name, Reader reader)
    -> decltype(reader(object)) {
    const auto it = object.find(name);
    if (it == object.end()) return rt::err("missing field `" + std::string(name) + "`");
    auto r = reader(*it);
    if (!r) return rt::err("field `" + std::string(name) + "`: " + r.error());
    return r;
}

}  // namespace kestavon::desktop
