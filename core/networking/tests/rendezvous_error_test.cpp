/*
 * Checks the full error text for known and out-of-range codes, with and without a detail.
 */
#include "networking/rendezvous_error.h"

#include <gtest/gtest.h>

namespace kestavon::net {
namespace {

TEST(RendezvousError, NameAndDetail) {
    struct Case {
        int code;
        const char* detail;
        const char* text;
    };
    // 15 is the first number past the name table, so like -1 it reads Unspecified; a detail is
    // still appended to that name, as the last row shows.
    const Case cases[] = {
        {2, "x", "Rendezvous: DeviceOffline: x"},
        {2, "", "Rendezvous: DeviceOffline"},
        {3, "unbekannt", "Rendezvous: DeviceUnknown: unbekannt"},
        {15, "", "Rendezvous: Unspecified"},
        {-1, "", "Rendezvous: Unspecified"},
        {0, "kaputt", "Rendezvous: Unspecified: kaputt"},
    };
    for (const auto& c : cases) {
        auto e = rendezvous_error(c.code, c.detail);
        EXPECT_TRUE(e.is(NetError::Kind::Rendezvous));
        EXPECT_EQ(e.message(), c.text) << c.code;
    }
}

}  // namespace
}  // namespace kestavon::net
