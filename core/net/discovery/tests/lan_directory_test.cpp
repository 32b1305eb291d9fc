/*
 * Feeds mDNS events one at a time through `apply_browse_event` into a `LanDirectory` and checks
 * what it lists and finds, with no network, thread or event loop involved. A device is identified
 * by its key; the full name of a record serves to tie a later removal to that key. A resolved
 * record adds an entry or replaces it, and a removal drops the device once no name announces it
 * any more. The last test checks the address sort on its own.
 */
#include "net/discovery/lan_directory.h"

#include <gtest/gtest.h>

#include "net/discovery/discovery_browse.h"
#include "net/discovery/discovery_record.h"
#include "net/base/socket_addr.h"
#include "runtime/hex.h"

namespace kestavon::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

identity::PublicKey key_of(std::uint8_t b) {
    identity::PublicKey k{};
    k.fill(b);
    return k;
}

// Builds a well-formed record that tests then damage by index: `txt[1]` is the ID and `txt[2]` the
// key, so the order of the entries matters. The full name is free to choose, which lets tests put
// one key under two names or two keys under one.
MdnsResolved record(const std::string& full_name, const identity::PublicKey& key, std::string name,
                    std::vector<asio::ip::address> addresses = {}, std::uint16_t port = 4000) {
    MdnsResolved r;
    r.full_name = full_name;
    r.addresses = std::move(addresses);
    r.port = port;
    r.txt = {"v=1", "id=123456782", "key=" + rt::hex_lower(key), "name=" + name, "os=2"};
    return r;
}

class Browse : public ::testing::Test {
protected:
    // Passes the current time with the event; it ends up as `last_seen` of the device.
    void apply(const MdnsEvent& e) { apply_browse_event(dir, e, own, std::chrono::steady_clock::now()); }
    LanDirectory dir;
    identity::PublicKey own = key_of(0x01);
};

TEST_F(Browse, ResolvedRecordBecomesADevice) {
    const auto before = std::chrono::steady_clock::now();
    apply(record("a._kestavon._udp.local.", key_of(0x22), "Laptop", {make_address("192.168.1.5")}, 5000));
    auto d = dir.find_by_key(key_of(0x22));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, 123456782u);
    EXPECT_EQ(d->name, "Laptop");
    EXPECT_EQ(d->os, 2);
    EXPECT_EQ(d->addrs, (std::vector<udp::endpoint>{{make_address("192.168.1.5"), 5000}}));
    EXPECT_GE(d->last_seen, before);
}

// Three reasons to ignore a record: our own key, no key entry, and a key that is too short. The
// last two use a foreign key, so the check for our own cannot be what rejects them.
TEST_F(Browse, OwnAndKeylessRecordsAddNothing) {
    apply(record("own._kestavon._udp.local.", own, "Ich"));
    MdnsResolved keyless = record("x._kestavon._udp.local.", key_of(0x33), "Fremd");
    keyless.txt = {"v=1", "name=Fremd"};
    apply(keyless);
    MdnsResolved short_key = record("y._kestavon._udp.local.", key_of(0x33), "Fremd");
    // One hex digit less leaves an odd count, which cannot make up whole bytes.
    short_key.txt[2].pop_back();
    apply(short_key);
    EXPECT_TRUE(dir.list().empty());
}

TEST_F(Browse, MalformedFieldsFallBackWithoutRejectingTheRecord) {
    MdnsResolved r = record("a._kestavon._udp.local.", key_of(0x44), "");
    // The ID is 2^64, one more than 64 bits can hold, so it counts as absent instead of wrapping
    // to 0. The missing name gets the default "Gerät" and the unreadable `os` becomes 0; only the
    // key is indispensable.
    r.txt = {"key=" + rt::hex_lower(key_of(0x44)), "id=18446744073709551616", "os=x"};
    apply(r);
    auto listed = dir.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, std::nullopt);
    EXPECT_EQ(listed[0].name, "Gerät");
    EXPECT_EQ(listed[0].os, 0);
    EXPECT_EQ(dir.find_by_id(123456782), std::nullopt);
}

TEST_F(Browse, AddressesIpv4FirstInFacilityOrderWithPortAndNoScope) {
    auto link_local = make_address("fe80::1").to_v6();
    link_local.scope_id(3);
    apply(record("a._kestavon._udp.local.", key_of(0x55), "NAS",
                 {make_address("192.168.1.5"), link_local, make_address("10.0.0.7")}, 6000));
    const auto d = dir.find_by_key(key_of(0x55));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->addrs.size(), 3u);
    EXPECT_EQ(d->addrs[0], udp::endpoint(make_address("192.168.1.5"), 6000));
    EXPECT_EQ(d->addrs[1], udp::endpoint(make_address("10.0.0.7"), 6000));
    EXPECT_EQ(d->addrs[2].address(), make_address("fe80::1"));
    EXPECT_EQ(d->addrs[2].address().to_v6().scope_id(), 0u);
    EXPECT_EQ(d->addrs[2].port(), 6000);
}

TEST_F(Browse, SecondRecordOfAKeyReplacesTheEntryWhole) {
    apply(record("a._kestavon._udp.local.", key_of(0x66), "Alt", {make_address("192.168.1.5")}));
    MdnsResolved again =
        record("a._kestavon._udp.local.", key_of(0x66), "Neu", {make_address("192.168.1.9")});
    again.txt = {"key=" + rt::hex_lower(key_of(0x66)), "name=Neu"};  // no id, no os any more
    apply(again);
    auto listed = dir.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Neu");
    EXPECT_EQ(listed[0].id, std::nullopt);
    EXPECT_EQ(listed[0].os, 0);
    EXPECT_EQ(listed[0].addrs, (std::vector<udp::endpoint>{{make_address("192.168.1.9"), 4000}}));
}

TEST_F(Browse, RemovalDropsOnlyTheKeyTheNameMapsToNow) {
    apply(record("a._kestavon._udp.local.", key_of(0x77), "Erst"));
    apply(record("b._kestavon._udp.local.", key_of(0x78), "Bleibt"));
    // A name that was never resolved maps to no key, so the removal has nothing to drop.
    apply(MdnsRemoved{"_kestavon._udp.local.", "never-seen._kestavon._udp.local."});
    EXPECT_EQ(dir.list().size(), 2u);

    // The same full name later carries another key: removing it drops the
    // newer key only.
    apply(record("a._kestavon._udp.local.", key_of(0x79), "Später"));
    apply(MdnsRemoved{"_kestavon._udp.local.", "a._kestavon._udp.local."});
    EXPECT_TRUE(dir.find_by_key(key_of(0x77)));
    EXPECT_FALSE(dir.find_by_key(key_of(0x79)));
    EXPECT_TRUE(dir.find_by_key(key_of(0x78)));

    apply(MdnsRemoved{"_kestavon._udp.local.", "b._kestavon._udp.local."});
    EXPECT_FALSE(dir.find_by_key(key_of(0x78)));
    apply(MdnsRemoved{"_kestavon._udp.local.", "b._kestavon._udp.local."});  // twice: nothing more
    // The one left is 0x77: its name had moved on to 0x79, so the removals above did not reach it.
    EXPECT_EQ(dir.list().size(), 1u);
}

TEST_F(Browse, DeviceAnnouncedUnderTwoNamesStaysUntilBothAreWithdrawn) {
    // After a rename the old instance's goodbye may come after the new record.
    apply(record("old._kestavon._udp.local.", key_of(0x90), "Alt"));
    apply(record("new._kestavon._udp.local.", key_of(0x90), "Neu"));
    apply(MdnsRemoved{"_kestavon._udp.local.", "old._kestavon._udp.local."});
    auto kept = dir.find_by_key(key_of(0x90));
    ASSERT_TRUE(kept) << "withdrawing the old name dropped a device still announced";
    EXPECT_EQ(kept->name, "Neu");
    // Only "new" still holds the device. A plain counter would fall from 1 to 0 here and drop it,
    // so a repeated goodbye must not count twice.
    apply(MdnsRemoved{"_kestavon._udp.local.", "old._kestavon._udp.local."});  // repeated goodbye
    EXPECT_TRUE(dir.find_by_key(key_of(0x90)));
    apply(MdnsRemoved{"_kestavon._udp.local.", "new._kestavon._udp.local."});
    EXPECT_FALSE(dir.find_by_key(key_of(0x90)));
    // Announced again under the first name: the name counts afresh.
    apply(record("old._kestavon._udp.local.", key_of(0x90), "Wieder"));
    // One removal is enough now; a leftover of the earlier announcements would keep the device
    // listed.
    apply(MdnsRemoved{"_kestavon._udp.local.", "old._kestavon._udp.local."});
    EXPECT_TRUE(dir.list().empty());
}

// Even `ServiceFound`, which names a service, carries no key, so there is nothing to list until
// the record is resolved.
TEST_F(Browse, ProgressEventsChangeNothing) {
    apply(MdnsProgress{MdnsProgress::Kind::SearchStarted, {}});
    apply(MdnsProgress{MdnsProgress::Kind::ServiceFound, "a._kestavon._udp.local."});
    apply(MdnsProgress{MdnsProgress::Kind::SearchStopped, {}});
    EXPECT_TRUE(dir.list().empty());
}

TEST_F(Browse, ListSortsByNameBytes) {
    const char* names[] = {"beta", "Zulu", "alpha", "Ärger", "alp", "Beta"};
    std::uint8_t k = 0x80;
    for (const char* n : names) {
        // `k++` gives the six records the keys 0x80 to 0x85. With a shared key each record would
        // replace the one before.
        apply(record(std::string(n) + "._kestavon._udp.local.", key_of(k++), n));
    }
    std::vector<std::string> sorted;
    for (const auto& d : dir.list()) sorted.push_back(d.name);
    // Upper-case ASCII before lower-case, a prefix before its extensions,
    // multi-byte UTF-8 (0xC3 …) after all ASCII.
    EXPECT_EQ(sorted, (std::vector<std::string>{"Beta", "Zulu", "alp", "alpha", "beta", "Ärger"}));
}

TEST_F(Browse, FindByIdSkipsDevicesWithoutId) {
    MdnsResolved without = record("a._kestavon._udp.local.", key_of(0x90), "Ohne");
    // An empty ID entry counts as no ID: the device is listed but no lookup by ID returns it.
    without.txt[1] = "id=";
    apply(without);
    MdnsResolved with = record("b._kestavon._udp.local.", key_of(0x91), "Mit");
    with.txt[1] = "id=234567899";
    apply(with);
    EXPECT_EQ(dir.list().size(), 2u);
    auto found = dir.find_by_id(234567899);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key, key_of(0x91));
    EXPECT_FALSE(dir.find_by_id(123456782));
}

TEST(SortIpv4First, StableWithinEachFamily) {
    std::vector<udp::endpoint> addrs = {
        {make_address("fe80::2"), 1},     {make_address("10.0.0.1"), 2}, {make_address("2001:db8::1"), 3},
        {make_address("192.168.0.1"), 4}, {make_address("10.0.0.1"), 5},
    };
    sort_ipv4_first(addrs);
    std::vector<unsigned short> ports;
    for (const auto& a : addrs) ports.push_back(a.port());
    EXPECT_EQ(ports, (std::vector<unsigned short>{2, 4, 5, 1, 3}));
}

}  // namespace
}  // namespace kestavon::net
