#pragma once
// The built frontend, compiled into the executable: every file stored as one
// Brotli stream under its path key ("/index.html", "/assets/index-….js"), and
// the script hashes of the documents' content security policies. Built at
// build time by the embed_assets tool; immutable and shared by every request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace kestavon::desktop::context {

struct AssetEntry {
    std::string_view key;          // begins with "/"
    const unsigned char* stored;   // the Brotli stream
    std::size_t stored_size;
    std::size_t size;              // of the file itself
};

// The script hashes of one document ("'sha256-…'" source expressions).
struct DocumentHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

enum class AssetError {
    Corrupt,  // the stored stream does not decompress to the recorded size
};
std::string_view asset_error_text(AssetError e);

class AssetSet {
public:
    // `entries` sorted by key, as the generator writes them.
    AssetSet(std::span<const AssetEntry> entries, std::span<const std::string_view> global_hashes,
             std::span<const DocumentHashes> documents)
        : entries_(entries), global_hashes_(global_hashes), documents_(documents) {}

    // The entry stored under exactly this key, or null.
    const AssetEntry* find(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return entries_; }

    // The hashes of the script files (they apply to every document) followed
    // by the document's own inline-script hashes.
    std::vector<std::string_view> script_hashes(std::string_view document_key) const;

    // A fresh buffer with the file's bytes.
    static rt::Result<std::vector<std::uint8_t>, AssetError> read(const AssetEntry& entry);

private:
    std::span<const AssetEntry> entries_;
    std::span<const std::string_view> global_hashes_;
    std::span<const DocumentHashes> documents_;
};

// The entry a request path of the app's origin is answered with: the path
// (without query) loses one trailing "/" and its percent escapes; empty means
// "/index.html", else exactly one leading "/" is kept; then the key itself,
// the key + ".html", the key + "/index.html", and last "/index.html". Null
// only when the set holds no "/index.html".
const AssetEntry* resolve_request(const AssetSet& set, std::string_view request_path);

// "%41" → "A"; an escape that is not two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The content type an asset is served with: fonts are recognised by their
// content (both WOFF formats as "application/font-woff"), the rest by the
// key's extension; unknown kinds are "application/octet-stream".
std::string_view content_type(std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace kestavon::desktop::context
