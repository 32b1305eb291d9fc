/*
 * Checks the two steps of reading an upgrade request: finding where its head ends, then taking
 * target and origin from that head. The parser is held to refusing malformed heads outright
 * instead of repairing them.
 */
#include "shell/qt/upgrade_request.h"

#include <gtest/gtest.h>

namespace kestavon::desktop::qt {
namespace {

TEST(UpgradeRequest, HeadEndsAtTheFirstBlankLine) {
    // The length includes the blank line: 14 characters of request line plus two CRLF pairs make
    // 18, and "rest" is not counted.
    EXPECT_EQ(upgrade_head_length("GET / HTTP/1.1\r\n\r\nrest"), 18u);
    EXPECT_EQ(upgrade_head_length("GET / HTTP/1.1\r\nA: b\r\n"), std::string_view::npos);
    EXPECT_EQ(upgrade_head_length(""), std::string_view::npos);
}

TEST(UpgradeRequest, TargetAndOriginAreReadStrictly) {
    struct Case {
        const char* head;
        bool ok;
        const char* target;
        const char* origin;
    } cases[] = {
        {"GET /abc HTTP/1.1\r\nOrigin: kestavon://app\r\n\r\n", true, "/abc", "kestavon://app"},
        {"GET /abc HTTP/1.1\r\norigin:kestavon://app  \r\nHost: x\r\n\r\n", true, "/abc", "kestavon://app"},
        {"GET /abc HTTP/1.1\r\n\r\n", true, "/abc", ""},
        {"GET /abc HTTP/1.1\r\nOrigin: a\r\nOrigin: a\r\n\r\n", false, "", ""},
        {"GET /abc HTTP/1.0\r\n\r\n", false, "", ""},
        {"get /abc HTTP/1.1\r\n\r\n", false, "", ""},
        {"GET abc HTTP/1.1\r\n\r\n", false, "", ""},
        {"GET  HTTP/1.1\r\n\r\n", false, "", ""},
        {"GET /a b HTTP/1.1\r\n\r\n", false, "", ""},
        {"GET /abc HTTP/1.1\r\nNo colon\r\n\r\n", false, "", ""},
        {"GET /abc HTTP/1.1\r\n: empty name\r\n\r\n", false, "", ""},
        {"GET /abc HTTP/1.1\r\nBad Name: x\r\n\r\n", false, "", ""},
        {"GET /abc HTTP/1.1\r\nOrigin: a\nOrigin: b\r\n\r\n", false, "", ""},
        {"GET /abc HTTP/1.1\r\n\r", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_upgrade_head(c.head);
        EXPECT_EQ(r.ok(), c.ok) << c.head;
        // Both must hold: a failed result has no value to read, and refused rows carry only
        // placeholders.
        if (r.ok() && c.ok) {
            EXPECT_EQ(r->target, c.target);
            EXPECT_EQ(r->origin, c.origin);
        }
    }
}

}  // namespace
}  // namespace kestavon::desktop::qt
