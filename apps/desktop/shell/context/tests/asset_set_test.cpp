/*
 * Checks lookup, decompression, policies and content types on a small site that is embedded in the
 * test program and reached through site_assets(). The site's source files, read from the folder
 * KESTAVON_CONTEXT_SITE, are the reference for what must be served. Keys, the number of entries
 * and the number of hashes are fixed to that site, so a change to its files has to be followed
 * here. The tests only read the shared set and do not depend on their order.
 */
#include "shell/context/asset_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/context/document_policy.h"

namespace kestavon::desktop::context {
// Declared outside the unnamed namespace below; inside it, this would name a different function,
// local to this source.
const AssetSet& site_assets();

namespace {

// `rel` begins with "/", as keys do, so it can be appended directly. A file that cannot be opened
// yields an empty string and shows up as a mismatch in the comparison. Binary mode keeps line ends
// as they are.
std::string source_file(const std::string& rel) {
    std::ifstream in(std::string(KESTAVON_CONTEXT_SITE) + rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string text(const AssetEntry& e) {
    auto bytes = AssetSet::read(e);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(bytes.ok());
    return std::string(bytes->begin(), bytes->end());
}

// "/about/" loses its slash and then matches with ".html" added; "/guide" needs the third
// candidate, "/guide/index.html". "/%zz" keeps its broken escape and falls back to the start
// document. "%00" decodes to a zero byte that stays part of the key, so the script's name plus
// that byte matches nothing.
TEST(AssetLookup, RequestPathsResolveByTheLookupRules) {
    const auto& set = site_assets();
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/%61bout.html", "/about.html"},
        {"//about.html", "/about.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/nowhere/deep/path", "/index.html"},
        {"/assets/app-Ab3_x-9Z.js", "/assets/app-Ab3_x-9Z.js"},
        {"/ASSETS/app-Ab3_x-9Z.js", "/index.html"},  // keys match exactly
        {"/assets/../index.html", "/index.html"},    // no path arithmetic: unknown key, the document
        {"/%zz", "/index.html"},
        {"/assets/app-Ab3_x-9Z.js%00", "/index.html"},
    };
    for (const auto& c : cases) {
        const AssetEntry* e = resolve_request(set, c.path);
        // Fatal, since the next check dereferences the entry.
        ASSERT_NE(e, nullptr) << c.path;
        EXPECT_EQ(e->key, c.key) << c.path;
    }
}

TEST(AssetLookup, PercentDecodingKeepsBrokenEscapes) {
    EXPECT_EQ(percent_decode("%41%62c"), "Abc");
    // Too short to hold two digits: the text comes back whole, with nothing read past its end.
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
    EXPECT_EQ(percent_decode("%g0"), "%g0");
}

TEST(AssetSet, EveryFileDecompressesToItsSourceAndDocumentsGainOnlyThePolicy) {
    const auto& set = site_assets();
    // Without the count, an empty set would pass the loop below unnoticed.
    ASSERT_EQ(set.entries().size(), 9u);
    for (const auto& e : set.entries()) {
        std::string served = text(e);
        std::string source = source_file(std::string(e.key));
        // Brotli can make tiny or incompressible files slightly larger; 16 bytes are allowed for
        // that.
        EXPECT_LT(e.stored_size, e.size + 16) << e.key;
        if (e.key.ends_with(".html")) {
            auto start = served.find("<meta http-equiv=\"Content-Security-Policy\"");
            ASSERT_NE(start, std::string::npos) << e.key;
            // with_policy_meta refuses a policy containing ">", so the first one after `start`
            // closes the element.
            auto end = served.find('>', start) + 1;
            // Cutting the policy out has to give back the source byte for byte.
            EXPECT_EQ(served.substr(0, start) + served.substr(end), source) << e.key;
        } else {
            EXPECT_EQ(served, source) << e.key;
        }
    }
}

TEST(AssetSet, DocumentPolicyListsTheScriptFilesAndTheDocumentsOwnInlineScripts) {
    const auto& set = site_assets();
    std::string js_hash = sha256_source(source_file("/assets/app-Ab3_x-9Z.js"));
    std::string index = source_file("/index.html");
    auto inline_script = inline_scripts(index);
    // Fatal, because the first element is used below.
    ASSERT_EQ(inline_script.size(), 1u);
    auto hashes = set.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0], js_hash);
    EXPECT_EQ(hashes[1], sha256_source(inline_script[0]));
    // The site has one script file, whose hash every key gets. Three hashes therefore mean two
    // inline scripts in this document, and a key that is no document gets the one alone.
    EXPECT_EQ(set.script_hashes("/about.html").size(), 3u);
    EXPECT_EQ(set.script_hashes("/favicon.svg").size(), 1u);

    std::string served = text(*set.find("/index.html"));
    // The policy is spelled out in full, so a change to any directive, or to their order, fails
    // here.
    std::string expected_policy = std::string(
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
        "script-src 'self' 'wasm-unsafe-eval' ") + js_hash + " " + sha256_source(inline_script[0]) +
        "; connect-src 'self' ws://127.0.0.1:*";
    // The policy comes right after the charset declaration, ahead of the theme script.
    auto charset = served.find("<meta charset=\"UTF-8\" />");
    auto meta = served.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + expected_policy + "\">");
    ASSERT_NE(meta, std::string::npos) << served;
    EXPECT_EQ(meta, charset + std::string("<meta charset=\"UTF-8\" />").size());
    // A policy in a meta element does not cover content that comes before it, so it must precede
    // the first inline script.
    EXPECT_LT(meta, served.find("<script>"));
}

TEST(AssetSet, ContentTypesByContentAndExtension) {
    const auto& set = site_assets();
    struct Case {
        const char* key;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/about.html", "text/html"},
        {"/assets/style-0000abcd.css", "text/css"},
        {"/assets/app-Ab3_x-9Z.js", "text/javascript"},
        {"/favicon.svg", "image/svg+xml"},
        {"/assets/face-11111111.woff2", "application/font-woff"},
        {"/assets/face-22222222.woff", "application/font-woff"},
        {"/assets/blob.bin", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const AssetEntry* e = set.find(c.key);
        ASSERT_NE(e, nullptr) << c.key;
        auto bytes = AssetSet::read(*e);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(content_type(e->key, *bytes), c.type) << c.key;
    }
    // Fonts are known by their bytes, whatever their name.
    std::vector<std::uint8_t> woff2 = {'w', 'O', 'F', '2', 0, 0};
    // By its extension alone this key would be "application/octet-stream".
    EXPECT_EQ(content_type("/assets/font.bin", woff2), "application/font-woff");
    // The only dot is in the folder's name, and there are no bytes to recognise.
    EXPECT_EQ(content_type("/assets.d/noext", {}), "application/octet-stream");
}

TEST(AssetSet, CorruptStreamsAreReportedNotServed) {
    const auto& set = site_assets();
    // A copy of the record: its sizes can be altered while `stored` still points at the intact
    // stream.
    AssetEntry e = *set.find("/index.html");
    AssetEntry longer = e;
    longer.size = e.size - 1;  // the stream holds more than recorded
    EXPECT_FALSE(AssetSet::read(longer).ok());
    AssetEntry shorter = e;
    // The stream decodes without an error here but yields one byte too few; the size comparison in
    // read catches it.
    shorter.size = e.size + 1;
    EXPECT_FALSE(AssetSet::read(shorter).ok());
    AssetEntry truncated = e;
    truncated.stored_size = e.stored_size / 2;
    EXPECT_FALSE(AssetSet::read(truncated).ok());
    AssetEntry empty = e;
    // Even an empty file needs at least one byte of Brotli, so no input at all is an error.
    empty.stored_size = 0;
    EXPECT_FALSE(AssetSet::read(empty).ok());
}

}  // namespace
}  // namespace kestavon::desktop::context
