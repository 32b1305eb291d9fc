/*
 * Checks the scanning, hashing and rewriting of documents on short literal HTML texts, without any
 * built site. Most cases stand in tables that pair an input with its exact expected result, and a
 * case that yields the wrong scripts is reported with its HTML. The refusals of with_policy_meta
 * are checked one by one at the end.
 */
#include "shell/context/document_policy.h"

#include <gtest/gtest.h>

namespace kestavon::desktop::context {
namespace {

// The near misses matter most: data-src is not src, the ">" inside a quoted title does not end the
// tag, and "<scripts>" is another element. An unterminated script yields nothing, while an empty
// one yields an empty text.
TEST(DocumentPolicy, InlineScriptsAreFoundExactlyAndExternalOnesSkipped) {
    struct Case {
        const char* html;
        std::vector<std::string> scripts;
    } cases[] = {
        {"<script>a()</script>", {"a()"}},
        {"<SCRIPT type=\"module\">\n b() \n</Script >", {"\n b() \n"}},
        {"<script src=x.js></script><script>c</script>", {"c"}},
        {"<script data-src=\"y\">d</script>", {"d"}},
        {"<script title='a > b'>e</script>", {"e"}},
        {"<script crossorigin SRC='/a.js'></script>", {}},
        {"<scripts>not</scripts><script>f</script>", {"f"}},
        {"<script>unterminated", {}},
        {"<script", {}},
        {"", {}},
        {"<script></script>", {""}},
    };
    for (const auto& c : cases) {
        auto found = inline_scripts(c.html);
        // Copied into strings to compare with the table; the views point into the literals, which
        // outlive them.
        std::vector<std::string> got(found.begin(), found.end());
        EXPECT_EQ(got, c.scripts) << c.html;
    }
}

TEST(DocumentPolicy, HashIsTheCspSourceExpressionOfSha256) {
    // echo -n 'alert(1)' | openssl dgst -sha256 -binary | base64
    EXPECT_EQ(sha256_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
    // 8 characters for 'sha256- with its opening quote, 44 of Base64 and the closing quote make
    // 53.
    EXPECT_EQ(sha256_source("").size(), 53u);
}

// In the third case another meta opens the head, so the policy goes ahead of both. The fourth
// shows that "<header>" is passed over and an upper-case head is found.
TEST(DocumentPolicy, MetaGoesFirstInTheHeadAfterACharset) {
    struct Case {
        const char* html;
        const char* expected;
    } cases[] = {
        {"<html><head><title>t</title></head></html>", "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"P\"><title>t</title></head></html>"},
        {"<head lang=x>\n  <meta charset=\"utf-8\"><script>1</script>", "<head lang=x>\n  <meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"P\"><script>1</script>"},
        {"<head><meta name=viewport><meta charset=utf-8>", "<head><meta http-equiv=\"Content-Security-Policy\" content=\"P\"><meta name=viewport><meta charset=utf-8>"},
        {"<header></header><HEAD>", "<header></header><HEAD><meta http-equiv=\"Content-Security-Policy\" content=\"P\">"},
    };
    for (const auto& c : cases) {
        auto r = with_policy_meta(c.html, "P");
        ASSERT_TRUE(r.ok()) << c.html;
        EXPECT_EQ(*r, c.expected);
    }
    // One refusal each: no head, a policy already present in lower case, and a double quote that
    // would end the attribute.
    EXPECT_FALSE(with_policy_meta("<html><body></body></html>", "P").ok());
    EXPECT_FALSE(with_policy_meta("<head><meta http-equiv=\"content-security-policy\" content=\"x\">", "P").ok());
    EXPECT_FALSE(with_policy_meta("<head>", "a\"b").ok());
}

}  // namespace
}  // namespace kestavon::desktop::context
