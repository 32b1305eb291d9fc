/*
 * Checks how a reply's bytes become text and then a JSON value: the charset parameter is taken
 * from the content type, its label is looked up as an encoding, the body is decoded by it unless a
 * byte-order mark says otherwise, and the text is parsed. Each stage has its own tests, mostly
 * tables of cases run in a loop. Bad input is expected to give a fallback result at every stage:
 * no charset, a null encoding, U+FFFD in the text or a null value.
 */
#include <gtest/gtest.h>

#include "account/reply_body.h"
#include "account/web_encoding.h"

namespace kestavon::account {
namespace {

using nlohmann::json;

TEST(ReplyCharset, TheFirstCharsetParameterOfTheContentType) {
    struct Case {
        const char* content_type;
        std::optional<std::string> charset;
    };
    // An empty value is passed over, so "charset=;charset=utf-16" gives utf-16. White space before
    // the equals sign keeps the name from matching, and the first segment counts as the media
    // type, so a lone "charset=utf-8" gives nothing.
    const std::vector<Case> cases = {
        {"application/json", std::nullopt},
        {"application/json; charset=utf-8", "utf-8"},
        {"application/json;charset=ISO-8859-1", "ISO-8859-1"},
        {"application/json; CharSet=\"windows-1252\"", "windows-1252"},
        {"text/plain; format=flowed; charset=koi8-r; charset=utf-8", "koi8-r"},
        {"text/plain; charset=\"a\\\"b\"", "a\"b"},
        {"text/plain; charset=  latin1  ", "latin1"},
        {"text/plain; charset=", std::nullopt},
        {"text/plain; charset=;charset=utf-16", "utf-16"},
        {"text/plain; foo; charset=utf-16le", "utf-16le"},
        {"text/plain; charset =utf-8", std::nullopt},
        {"", std::nullopt},
        {";", std::nullopt},
        {"charset=utf-8", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(charset_parameter(c.content_type), c.charset) << c.content_type;
    }
}

TEST(ReplyCharset, LabelsNameEncodingsAsBrowsersDo) {
    struct Case {
        const char* label;
        const char* encoding;  // nullptr: unknown
    };
    // The lookup ignores surrounding ASCII white space and letter case but nothing else: "latin-1"
    // is not a listed label, and the bytes C2 A0 inside a label are not skipped.
    const std::vector<Case> cases = {
        {"utf-8", "UTF-8"},         {" UTF8\t", "UTF-8"},           {"iso-8859-1", "windows-1252"},
        {"Latin1", "windows-1252"}, {"us-ascii", "windows-1252"},   {"ascii", "windows-1252"},
        {"iso-8859-15", "ISO-8859-15"}, {"utf-16", "UTF-16LE"},     {"UTF-16BE", "UTF-16BE"},
        {"ucs-2", "UTF-16LE"},      {"sjis", "Shift_JIS"},          {"gb2312", "GBK"},
        {"iso-2022-kr", "replacement"}, {"iso-8859-9", "windows-1254"}, {"x-user-defined", "x-user-defined"},
        {"utf-32", nullptr},        {"latin-1", nullptr},           {"", nullptr},
        {"utf\xC2\xA0-8", nullptr},
    };
    for (const auto& c : cases) {
        const WebEncoding* e = encoding_for_label(c.label);
        if (!c.encoding) {
            EXPECT_EQ(e, nullptr) << c.label;
        } else {
            // The assertion has to stop the test on null, because the next line dereferences the
            // pointer.
            ASSERT_NE(e, nullptr) << c.label;
            EXPECT_EQ(encoding_name(*e), c.encoding) << c.label;
        }
    }
}

TEST(ReplyText, DecodesByCharsetAndTheByteOrderMarkWins) {
    struct Case {
        const char* what;
        // Bodies with zero bytes are built with an explicit length, as a plain literal would end
        // at the first zero.
        std::string body;
        std::optional<std::string> content_type;
        std::string text;
    };
    // In the UTF-16 case 3D D8 00 DE the units are D83D and DE00, which join to U+1F600. In ED A0
    // 80 the lead ED does not accept A0, so each of the three bytes fails alone and gives three
    // U+FFFD, while the cut-off F0 9F 98 gives just one.
    const std::vector<Case> cases = {
        {"no content type: UTF-8", "Gr\xC3\xBC\xC3\x9F""e", std::nullopt, "Grüße"},
        {"unknown label: UTF-8", "\xC3\xA9", "application/json; charset=x-nonsense", "é"},
        // The label iso-8859-1 means windows-1252: 0x80 is the euro sign.
        {"iso-8859-1 label", "\x80 \xE9 \x81", "application/json; charset=iso-8859-1", "€ é \xC2\x81"},
        {"windows-1252 quotes", "\x93x\x94", "text/plain; charset=windows-1252", "\xE2\x80\x9Cx\xE2\x80\x9D"},
        {"UTF-16LE by BOM over a Latin-1 label", std::string("\xFF\xFE{\0}\0", 6), "text/plain; charset=iso-8859-1",
         "{}"},
        {"UTF-16BE by BOM over a UTF-8 label", std::string("\xFE\xFF\0\xE4", 4), "text/plain; charset=utf-8", "ä"},
        {"UTF-8 BOM over a UTF-16 label", "\xEF\xBB\xBF\xC3\xA4", "text/plain; charset=utf-16le", "ä"},
        {"UTF-16LE by label", std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
        {"UTF-16 lone surrogate and odd byte", std::string("\x00\xD8" "A\x00" "B", 5), "text/plain; charset=utf-16",
         "\xEF\xBF\xBD" "A\xEF\xBF\xBD"},
        {"malformed UTF-8: one U+FFFD per maximal subpart", "a\xE2\x82z\xFF\xF0\x9F\x98", std::nullopt,
         "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate encoded in UTF-8", "\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ISO-8859-2 through iconv", "\xB1", "text/plain; charset=latin2", "ą"},
        {"KOI8-R through iconv", "\xC1", "text/plain; charset=koi8-r", "а"},
        {"Shift_JIS through iconv", "\x82\xA0", "text/plain; charset=shift_jis", "あ"},
        {"replacement encoding", "anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
        {"x-user-defined", "a\x80", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply_text(c.body, c.content_type), c.text) << c.what;
    }
}

TEST(ReplyValue, OneJsonDocumentOrNull) {
    struct Case {
        std::string body;
        json value;
    };
    // Null stands both for the JSON value null and for a body that is not exactly one document, so
    // a caller cannot tell the two apart from the value. Trailing white space is accepted, a
    // second document is not.
    const std::vector<Case> cases = {
        {"", nullptr},
        {"   \r\n", nullptr},
        {"<html><body>502</body></html>", nullptr},
        {"not json", nullptr},
        {"{\"a\":1} {\"b\":2}", nullptr},
        {"{\"a\":", nullptr},
        {" {\"b\":1,\"a\":[true,null]}\n", json{{"a", {true, nullptr}}, {"b", 1}}},
        {"\"text\"", "text"},
        {"42", 42},
        {"null", nullptr},
        {"\xEF\xBB\xBF{\"a\":1}", json{{"a", 1}}},
    };
    for (const auto& c : cases) {
        // Without a content type the body is decoded as UTF-8, and a leading byte-order mark is
        // removed before parsing.
        EXPECT_EQ(reply_value(c.body, std::nullopt), c.value) << c.body;
    }
    // Objects come out ordered by key, nested ones too.
    EXPECT_EQ(reply_value(R"({"z":{"y":1,"b":2},"a":0})", std::nullopt).dump(), R"({"a":0,"z":{"b":2,"y":1}})");
}

TEST(ReplyValue, NestingDeeperThanTheLimitIsNotRead) {
    // Builds balanced empty arrays, so nested(2) is "[[]]" and the argument is exactly the nesting
    // depth.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit is inclusive: a depth equal to kMaxReplyDepth is still read, and one level more
    // gives null.
    EXPECT_TRUE(reply_value(nested(kMaxReplyDepth), std::nullopt).is_array());
    EXPECT_TRUE(reply_value(nested(kMaxReplyDepth + 1), std::nullopt).is_null());
    EXPECT_TRUE(reply_value(nested(200'000), std::nullopt).is_null());
    // Brackets inside strings do not count.
    EXPECT_EQ(reply_value("[\"" + std::string(1000, '[') + "\"]", std::nullopt), json::array({std::string(1000, '[')}));
}

}  // namespace
}  // namespace kestavon::account
