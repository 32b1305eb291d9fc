// Reads an account-service reply as the client does: the first line is the
// Content-Type value, the rest the body. The value must come out as one
// UTF-8 document that can be written out again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/reply_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view content_type = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
    const std::string_view body = newline == std::string_view::npos ? input : input.substr(newline + 1);
    const auto value = kestavon::account::reply_value(body, content_type);
    // Throws (and so crashes the fuzzer) on text that is not UTF-8.
    (void)value.dump();
    return 0;
}
