/*
 * Finds a document's inline scripts, hashes them, and composes and inserts the content security
 * policy that permits them. inline_scripts yields the script texts, sha256_source turns a text
 * into a source expression, document_policy joins such expressions to the base policy, and
 * with_policy_meta writes the policy into the head. The HTML is scanned as text by small helpers
 * that share one position convention: a tag starts at its "<" and ends just past its ">".
 * Inserting the policy leaves the script bytes untouched, so hashes taken before it still match
 * afterwards.
 */
#include "shell/context/document_policy.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "shell/context/app_config.h"

namespace kestavon::desktop::context {
namespace {

// std::tolower is undefined for negative values, which bytes of UTF-8 text can be where char is
// signed; hence the cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Position of `needle` (lower case) in `hay` from `from`, ignoring case.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from = 0) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < needle.size() && match; ++j) match = lower(hay[i + j]) == needle[j];
        if (match) return i;
    }
    return std::string_view::npos;
}

// The end of a tag that starts at `open` (just past its '>'), honouring
// quoted attribute values; npos when unterminated.
std::size_t tag_end(std::string_view html, std::size_t open) {
    // Zero outside a value, else the quote character that opened it. Only the same character
    // closes it, so the first ">" in title='a > b' does not end the tag.
    char quote = 0;
    for (std::size_t i = open; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

bool is_name_end(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '>' || c == '/';
}

// Whether the start tag text has an attribute of this (lower-case) name.
bool has_attribute(std::string_view tag, std::string_view name) {
    // Starts behind the "<", so the element's own name is never taken for an attribute.
    std::size_t i = 1;
    while (i < tag.size() && !is_name_end(tag[i])) ++i;  // the element name
    char quote = 0;
    while (i < tag.size()) {
        char c = tag[i];
        // Quoted values are passed over whole; a word such as src inside a title does not count as
        // an attribute.
        if (quote) {
            if (c == quote) quote = 0;
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            ++i;
            continue;
        }
        if (is_name_end(c) || c == '=') {
            ++i;
            continue;
        }
        // The name runs up to "=", a blank, "/" or ">", so data-src is read as one name and does
        // not match src.
        std::size_t start = i;
        while (i < tag.size() && !is_name_end(tag[i]) && tag[i] != '=') ++i;
        std::string attr(tag.substr(start, i - start));
        std::transform(attr.begin(), attr.end(), attr.begin(), lower);
        if (attr == name) return true;
    }
    return false;
}

bool is_tag(std::string_view html, std::size_t at, std::string_view name) {
    // The slice is exactly as long as the name, so position 0 is the only possible match. The
    // character after it must end the name, which keeps "<header>" from passing as "<head>".
    return at + 1 + name.size() <= html.size() && find_ci(html.substr(at + 1, name.size()), name) == 0 &&
           (at + 1 + name.size() == html.size() || is_name_end(html[at + 1 + name.size()]));
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
        if (!is_tag(html, pos, "script")) {
            // The length of "<script"; the search goes on behind a longer name such as
            // "<scripts>".
            pos += 7;
            continue;
        }
        std::size_t body = tag_end(html, pos);
        // Without an end to this tag no later element can be told apart, so the search stops and
        // keeps what it has.
        if (body == std::string_view::npos) break;
        std::size_t close = find_ci(html, "</script", body);
        if (close == std::string_view::npos) break;
        // The results are views into `html`, which must outlive them. An empty body is listed too,
        // as an empty text.
        if (!has_attribute(html.substr(pos, body - pos), "src")) out.push_back(html.substr(body, close - body));
        // The length of "</script"; the rest of the closing tag cannot match the next search.
        pos = close + 8;
    }
    return out;
}

std::string sha256_source(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The length includes the terminating zero: 32 digest bytes give 44 characters, so 45. The
    // string built from b64 below relies on that zero.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::string document_policy(std::span<const std::string> script_hashes) {
    std::string p(kBasePolicy);
    p += "; script-src 'self' 'wasm-unsafe-eval'";
    // Each hash must already be a quoted source expression, as sha256_source returns it; nothing
    // is added but the separating space.
    for (const auto& h : script_hashes) p += " " + h;
    p += "; ";
    p += kFrameChannelConnect;
    return p;
}

rt::Result<std::string, std::string> with_policy_meta(std::string_view html, std::string_view policy) {
    // The policy goes unescaped into an attribute in double quotes, so these characters are
    // refused. Single quotes, which the policy itself needs, are harmless there.
    if (policy.find_first_of("\"<>&") != std::string_view::npos)
        return rt::err(std::string("policy holds a character that needs escaping"));
    if (find_ci(html, "content-security-policy") != std::string_view::npos)
        return rt::err(std::string("document already carries a content security policy"));
    std::size_t head = std::string_view::npos;
    // The first real head counts; is_tag rejects "<header", and 5 is the length of "<head".
    for (std::size_t pos = 0; (pos = find_ci(html, "<head", pos)) != std::string_view::npos; pos += 5)
        if (is_tag(html, pos, "head")) {
            head = pos;
            break;
        }
    if (head == std::string_view::npos) return rt::err(std::string("document has no <head>"));
    std::size_t at = tag_end(html, head);
    if (at == std::string_view::npos) return rt::err(std::string("unterminated <head> tag"));
    // Only the first thing in the head is looked at: a charset declaration behind another element
    // does not move the insertion point.
    std::size_t next = html.find_first_not_of(" \t\r\n", at);
    if (next != std::string_view::npos && is_tag(html, next, "meta")) {
        std::size_t end = tag_end(html, next);
        if (end != std::string_view::npos && has_attribute(html.substr(next, end - next), "charset")) at = end;
    }
    // Everything before and after `at` is copied unchanged, including blanks ahead of the charset
    // declaration.
    std::string out(html.substr(0, at));
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    out += policy;
    out += "\">";
    out += html.substr(at);
    return out;
}

}  // namespace kestavon::desktop::context
