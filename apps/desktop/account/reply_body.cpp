/*
 * Turns the raw bytes of a reply into a JSON value: the charset label is looked up, the bytes are
 * decoded to UTF-8, and the text is measured for depth and then parsed. Unreadable text gives null
 * instead of an exception, so a caller cannot tell it from an empty body or a literal null.
 */
#include "account/reply_body.h"

#include "account/web_encoding.h"

namespace kestavon::account {
namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_http_space(std::string_view s) {
    while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
    return s;
}

bool equals_charset(std::string_view name) {
    constexpr std::string_view kCharset = "charset";
    if (name.size() != kCharset.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != kCharset[i]) return false;
    }
    return true;
}

// The deepest nesting of arrays and objects outside strings.
std::size_t nesting_depth(std::string_view text) {
    // Brackets inside strings do not count, and the escape flag keeps a quoted quote from ending
    // the string. The text [{"a":"]"}] has depth 2.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket never gets here at depth 0, where the unsigned count would
            // wrap.
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::optional<std::string> charset_parameter(std::string_view content_type) {
    // The parameters follow the first ";"; each is name=value or
    // name="quoted value", and the first "charset" with a value counts.
    const std::string_view s = content_type;
    std::size_t i = s.find(';');
    if (i == std::string_view::npos) return std::nullopt;
    ++i;
    while (i < s.size()) {
        while (i < s.size() && is_http_space(s[i])) ++i;
        const std::size_t name_start = i;
        while (i < s.size() && s[i] != ';' && s[i] != '=') ++i;
        // White space before the "=" stays part of the name, so "charset =utf-8" does not match.
        const std::string_view name = s.substr(name_start, i - name_start);
        if (i >= s.size()) break;
        if (s[i] == ';') {
            ++i;
            continue;
        }
        ++i;  // the "="
        std::string value;
        if (i < s.size() && s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                // The backslash is dropped and the character after it taken literally, even a
                // quote.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
            while (i < s.size() && s[i] != ';') ++i;
        } else {
            const std::size_t value_start = i;
            while (i < s.size() && s[i] != ';') ++i;
            value = std::string(trim_http_space(s.substr(value_start, i - value_start)));
        }
        // An empty value lets the search go on, so "charset=; charset=utf-8" gives "utf-8".
        if (equals_charset(name) && !value.empty()) return value;
        ++i;  // the ";"
    }
    return std::nullopt;
}

std::string reply_text(std::string_view body, std::optional<std::string_view> content_type) {
    const WebEncoding* encoding = nullptr;
    if (content_type) {
        // An unknown label leaves the pointer null, which means UTF-8 below.
        if (const auto label = charset_parameter(*content_type)) encoding = encoding_for_label(*label);
    }
    return decode_text(body, encoding ? *encoding : utf8_encoding());
}

nlohmann::json reply_value(std::string_view body, std::optional<std::string_view> content_type) {
    const std::string text = reply_text(body, content_type);
    // The depth is checked first so that a too deeply nested text is never built as a value.
    if (text.empty() || nesting_depth(text) > kMaxReplyDepth) return nullptr;
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return nullptr;
    return value;
}

}  // namespace kestavon::account
