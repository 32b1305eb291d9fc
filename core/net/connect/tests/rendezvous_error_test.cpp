/*
 * Checks how a server's numeric code and detail become a NetError. The code alone picks the name
 * in the text and the value of server_code(); the detail is only appended. The codes 0, -1 and 15
 * all read Unspecified and carry 0.
 */
#include "net/connect/rendezvous_error.h"

#include <gtest/gtest.h>

namespace kestavon::net {
namespace {

TEST(RendezvousError, NameAndDetail) {
    struct Case {
        int code;
        const char* detail;
        const char* text;
        int carried;  // the code the error keeps for decisions
    };
    const Case cases[] = {
        {2, "x", "Rendezvous: DeviceOffline: x", 2},
        {2, "", "Rendezvous: DeviceOffline", 2},
        {3, "unbekannt", "Rendezvous: DeviceUnknown: unbekannt", 3},
        {5, "unknown", "Rendezvous: AuthFailed: unknown", 5},
        // A detail of the server's choosing names another code: the code counts.
        {11, "AuthFailed DeviceOffline", "Rendezvous: Internal: AuthFailed DeviceOffline", 11},
        {15, "", "Rendezvous: Unspecified", 0},
        {-1, "", "Rendezvous: Unspecified", 0},
        {0, "kaputt", "Rendezvous: Unspecified: kaputt", 0},
    };
    // An empty detail also drops its colon: code 2 gives "Rendezvous: DeviceOffline".
    for (const auto& c : cases) {
        auto e = rendezvous_error(c.code, c.detail);
        EXPECT_TRUE(e.is(NetError::Kind::Rendezvous));
        EXPECT_EQ(e.message(), c.text) << c.code;
        EXPECT_EQ(e.server_code(), c.carried) << c.code;
    }
}

// Without a server's code there is nullopt, not 0. Even the text "AuthFailed" yields none, so the
// code is never read back from the wording.
TEST(RendezvousError, OwnTextsCarryNoServerCode) {
    EXPECT_EQ(NetError::rendezvous("unerwartete Antwort auf Anmeldung").server_code(), std::nullopt);
    EXPECT_EQ(NetError::rendezvous("AuthFailed").server_code(), std::nullopt);
    EXPECT_EQ(NetError::timeout("Rendezvous-Server antwortet nicht").server_code(), std::nullopt);
}

}  // namespace
}  // namespace kestavon::net
