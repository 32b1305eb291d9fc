/*
 * Checks the path from the service's TURN reply to the list a peer connection is given. turn_entry
 * reads the JSON leniently, so an entry it returns may still be unusable;
 * accepted_by_peer_connection judges an entry as a whole, and one bad URL is enough to refuse it.
 * usable_part therefore drops the URLs that would cause that, and ice_servers_json writes entries
 * out without judging them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "account/ice_servers.h"

namespace kestavon::account {
namespace {

using nlohmann::json;

TEST(IceServers, TurnEntryFromTheServiceReply) {
    struct Case {
        const char* what;
        json reply;
        std::optional<IceServer> entry;
    };
    // urls must be an array, or there is no entry at all; inside it, anything but a string is
    // skipped. A username that is not a string, such as 7, counts as absent. An empty array still
    // gives an entry, though one that accepted_by_peer_connection refuses.
    const std::vector<Case> cases = {
        {"full", json{{"urls", {"turn:t:3478", "turns:t:5349"}}, {"username", "u"}, {"credential", "c"}, {"ttl", 5}},
         IceServer{{"turn:t:3478", "turns:t:5349"}, "u", "c"}},
        {"strings kept in order, the rest skipped", json{{"urls", {1, nullptr, "turn:a", true, "turn:b", {{"x", 1}}}}},
         IceServer{{"turn:a", "turn:b"}, std::nullopt, std::nullopt}},
        {"numeric username", json{{"urls", {"turn:a"}}, {"username", 7}, {"credential", "c"}},
         IceServer{{"turn:a"}, std::nullopt, "c"}},
        {"empty urls", json{{"urls", json::array()}, {"username", "u"}, {"credential", "c"}},
         IceServer{{}, "u", "c"}},
        {"urls a single string", json{{"urls", "turn:a"}, {"username", "u"}, {"credential", "c"}}, std::nullopt},
        {"no urls", json{{"username", "u"}, {"credential", "c"}}, std::nullopt},
        {"not an object", json::array({"turn:a"}), std::nullopt},
        {"null", json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(turn_entry(c.reply), c.entry) << c.what;
    }
}

TEST(IceServers, OnlyEntriesAPeerConnectionTakesWithoutThrowing) {
    struct Case {
        const char* what;
        IceServer server;
        bool accepted;
    };
    // {} leaves a username or credential absent. A turn URL needs both, stun and stuns neither;
    // the scheme may be in capitals, and spaces around a URL do not count.
    const std::vector<Case> cases = {
        {"stun", {{"stun:stun.example.org:3478"}, {}, {}}, true},
        {"stun with spaces around", {{"  stun:stun.example.org:3478 "}, {}, {}}, true},
        {"STUN in capitals", {{"STUN:stun.example.org"}, {}, {}}, true},
        {"stuns", {{"stuns:s.example.org"}, {}, {}}, true},
        {"turn with credentials", {{"turn:t:3478?transport=udp", "turns:t:5349"}, "u", "c"}, true},
        {"turn without credential", {{"turn:t:3478"}, "u", {}}, false},
        {"turn without username", {{"turn:t:3478"}, {}, "c"}, false},
        {"stun beside a turn without credentials", {{"stun:s", "turn:t"}, {}, {}}, false},
        {"empty urls", {{}, "u", "c"}, false},
        {"no scheme", {{"stun.example.org:3478"}, {}, {}}, false},
        {"another scheme", {{"https://stun.example.org"}, {}, {}}, false},
        {"scheme alone", {{"stun:"}, {}, {}}, false},
        {"empty url", {{""}, {}, {}}, false},
        {"a url of spaces", {{"   "}, {}, {}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted_by_peer_connection(c.server), c.accepted) << c.what;
    }
}

// An entry keeps the URLs that pass, in order; what is left is then taken
// whole by a peer connection.
TEST(IceServers, UsablePartKeepsTheUrlsThatPass) {
    struct Case {
        const char* what;
        IceServer server;
        std::optional<IceServer> usable;
    };
    // In the second case transport=sctp and the http URL drop out, leaving the first and fourth of
    // four. Credentials stay as given: the empty one beside stuns is kept, even though it costs
    // the turns URL its place. With no URL left the result is nullopt, not an entry with an empty
    // list.
    const std::vector<Case> cases = {
        {"all pass",
         {{"turn:t:3478", "turns:t:5349"}, "u", "c"},
         IceServer{{"turn:t:3478", "turns:t:5349"}, "u", "c"}},
        {"one bad url among good ones",
         {{"turn:t:3478", "turn:t:3478?transport=sctp", "http://x", "turns:t:5349"}, "u", "c"},
         IceServer{{"turn:t:3478", "turns:t:5349"}, "u", "c"}},
        {"the first url bad", {{"", "stun:s:3478"}, {}, {}}, IceServer{{"stun:s:3478"}, {}, {}}},
        {"turn without credentials beside stun",
         {{"turn:t", "stun:s"}, {}, {}},
         IceServer{{"stun:s"}, {}, {}}},
        {"turn with an empty credential beside stuns",
         {{"stuns:s", "turns:t"}, "u", ""},
         IceServer{{"stuns:s"}, "u", ""}},
        {"every url bad", {{"turn:", "   ", "t:3478"}, "u", "c"}, std::nullopt},
        {"turn alone without credentials", {{"turn:t:3478"}, "u", {}}, std::nullopt},
        {"no urls", {{}, "u", "c"}, std::nullopt},
        {"spaces around a url kept as they stand",
         {{" stun:s ", "x"}, {}, {}},
         IceServer{{" stun:s "}, {}, {}}},
    };
    for (const auto& c : cases) {
        const auto usable = usable_part(c.server);
        EXPECT_EQ(usable, c.usable) << c.what;
        if (usable) {
            EXPECT_TRUE(accepted_by_peer_connection(*usable)) << c.what;
        }
    }
}

// The table the browser tests also hand to Chromium's RTCPeerConnection: an
// entry is kept exactly where Chromium takes it without throwing.
TEST(IceServers, KeptExactlyWhereChromiumTakesTheEntry) {
    std::ifstream file(KESTAVON_ICE_ENTRIES);
    ASSERT_TRUE(file) << KESTAVON_ICE_ENTRIES;
    const auto cases = json::parse(file);
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        // Each row goes through turn_entry first, as a service reply would. at() throws on a
        // missing key, so a malformed row fails the test instead of being skipped.
        const auto entry = turn_entry(c.at("entry"));
        ASSERT_TRUE(entry) << c.at("what");
        EXPECT_EQ(accepted_by_peer_connection(*entry), c.at("kept").get<bool>()) << c.at("what");
    }
}

TEST(IceServers, JsonKeysInOrderAndAbsentCredentialsLeftOut) {
    // The third entry has a credential but no username; it is written out all the same, with just
    // the absent key left out.
    const std::vector<IceServer> servers = {{{"stun:s"}, {}, {}}, {{"turn:t"}, "u", "c"}, {{"turn:x"}, {}, "c"}};
    EXPECT_EQ(ice_servers_json(servers).dump(),
              R"([{"urls":["stun:s"]},{"urls":["turn:t"],"username":"u","credential":"c"},)"
              R"({"urls":["turn:x"],"credential":"c"}])");
    // No servers must still give an array; a default nlohmann value would dump as "null".
    EXPECT_EQ(ice_servers_json({}).dump(), "[]");
}

}  // namespace
}  // namespace kestavon::account
