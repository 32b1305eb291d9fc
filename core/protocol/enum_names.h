#pragma once
// The names under which the protocol's enumerations appear in texts and logs.
// A number outside an enumeration's table, negative numbers included, takes
// the name of 0, "Unspecified"; decoding itself keeps every number.

#include <cstdint>
#include <string_view>

namespace kestavon::protocol {

std::string_view error_code_name(std::int32_t code);
std::string_view action_kind_name(std::int32_t action);
std::string_view path_kind_name(std::int32_t path);

// A received ErrorCode number as this program reads it: outside 0 to 14 it
// counts as 0 (Unspecified).
std::int32_t normalized_error_code(std::int32_t code);

}  // namespace kestavon::protocol
