/*
 * Answers requests for the embedded frontend: a request path becomes an entry, the entry's Brotli
 * stream becomes bytes, and key and bytes together give the content type. resolve_request builds
 * candidate keys and asks AssetSet::find for each in turn; read then decompresses the chosen entry
 * into a buffer the caller owns. Lookup is a binary search, so it relies on the entries being
 * sorted by key. The set holds views only, so the tables behind it must outlive it and whatever
 * find and script_hashes return.
 */
#include "shell/context/asset_set.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kestavon::desktop::context {

std::string_view asset_error_text(AssetError e) {
    switch (e) {
        case AssetError::Corrupt: return "eingebettete Datei beschädigt";
    }
    return "eingebettete Datei beschädigt";
}

const AssetEntry* AssetSet::find(std::string_view key) const {
    // lower_bound yields the first key not less than the wanted one, which may be a different key:
    // "/about" can land on "/about.html". Hence the equality check that follows.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries_.end() || it->key != key) return nullptr;
    return &*it;
}

std::vector<std::string_view> AssetSet::script_hashes(std::string_view document_key) const {
    std::vector<std::string_view> out(global_hashes_.begin(), global_hashes_.end());
    // A key without a record of its own, such as an image's, gets the global hashes alone.
    for (const auto& doc : documents_)
        if (doc.key == document_key) out.insert(out.end(), doc.hashes.begin(), doc.hashes.end());
    return out;
}

rt::Result<std::vector<std::uint8_t>, AssetError> AssetSet::read(const AssetEntry& entry) {
    std::vector<std::uint8_t> out(entry.size);
    // In: the room in the buffer; out: the number of bytes written.
    std::size_t decoded = entry.size;
    // One byte of room beyond the recorded size would hide a stream that is
    // longer than recorded; the exact size makes such a stream fail.
    auto r = BrotliDecoderDecompress(entry.stored_size, entry.stored, &decoded, out.data());
    // A stream shorter than recorded decodes successfully but writes fewer bytes, so success alone
    // does not prove the size.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return rt::err(AssetError::Corrupt);
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "%4", 0 + 2 is not below 2, so the "%" is
        // copied as it stands. "%41" gives 4 * 16 + 1 = 65, "A". Decoded output is not scanned
        // again, so "%2541" ends as "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

const AssetEntry* resolve_request(const AssetSet& set, std::string_view request_path) {
    std::string_view path = request_path;
    // Done before decoding, so only a literal slash is dropped; one written as "%2F" stays part of
    // the key.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string key;
    if (decoded.empty()) {
        key = "/index.html";
    } else {
        std::size_t first = decoded.find_first_not_of('/');
        key = "/" + (first == std::string::npos ? std::string() : decoded.substr(first));
    }
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
        if (const AssetEntry* e = set.find(candidate)) return e;
    // An unknown path gets the start document, so callers cannot tell a missing file from a page
    // by a null result.
    return set.find("/index.html");
}

namespace {
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

std::string_view extension(std::string_view key) {
    std::size_t slash = key.rfind('/');
    std::size_t dot = key.rfind('.');
    // A dot ahead of the last slash belongs to a folder: "/assets.d/noext" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return key.substr(dot + 1);
}
}  // namespace

std::string_view content_type(std::string_view key, std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "wOFF") || starts_with(bytes, "wOF2")) return "application/font-woff";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> by_extension{{
        {"html", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"svg", "image/svg+xml"},
        {"woff", "application/font-woff"},
        {"woff2", "application/font-woff"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain"},
    }};
    std::string_view ext = extension(key);
    // The comparison is exact, so an upper-case extension counts as unknown.
    for (const auto& [e, type] : by_extension)
        if (e == ext) return type;
    return "application/octet-stream";
}

}  // namespace kestavon::desktop::context
