// Discovery against real avahi daemons. Each test builds network namespaces of
// its own with a private /run, a system D-Bus and an avahi daemon inside, so
// nothing is multicast on the host's interfaces; the announcers are separate
// processes inside those namespaces.

#include <gtest/gtest.h>
#include <unistd.h>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "net/discovery/avahi/avahi_discovery.h"
#include "runtime/hex.h"
#include "support/general/log_capture.h"
#include "support/net/mdns_netns.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::MdnsNetns;

// Each wait gets this limit anew. It is checked between two polls, so a slow answer from the peer
// can stretch a wait beyond it.
constexpr auto kSeeLimit = 15s;

// Makes a 32-byte key that counts up from the seed, as 64 hex digits. Seed 0xa0 gives the bytes a0
// to bf, so the first 16 digits are "a0a1a2a3a4a5a6a7". Different seeds therefore also differ in
// those 16 digits, which the instance names are made of.
std::string key_hex(std::uint8_t seed) {
    std::string key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(seed + i));
    return rt::hex_lower(key);
}

// One device as a peer process lists it, kept as the text it printed. The name stays in hex, so
// blanks in it cannot break the splitting into fields.
struct PeerView {
    std::string key;
    std::string id;
    std::string os;
    std::vector<std::string> addrs;  // "address#port"
    std::string name_hex;
};

PeerView parse_view(const std::string& line) {
    PeerView v;
    std::istringstream in(line);
    std::string field;
    in >> field;  // "device"
    while (in >> field) {
        // A field without '=' yields itself as both key and value, because npos + 1 wraps around
        // to 0.
        const auto eq = field.find('=');
        const std::string k = field.substr(0, eq);
        const std::string value = field.substr(eq + 1);
        if (k == "key") v.key = value;
        if (k == "id") v.id = value;
        if (k == "os") v.os = value;
        if (k == "name") v.name_hex = value;
        // "-" stands for no addresses and leaves the list empty, which the tests check with
        // addrs.empty().
        if (k == "addrs" && value != "-") {
            std::istringstream list(value);
            for (std::string a; std::getline(list, a, ',');) v.addrs.push_back(a);
        }
    }
    return v;
}

// One discovery peer process inside a namespace.
class Peer {
public:
    // Spawns the peer and waits until it reports "ready" with its full name. A failure is recorded
    // here and gives null, so the caller has to assert on the result before using it.
    static std::unique_ptr<Peer> start(const MdnsNetns& ns, const std::string& key, const std::string& name,
                                       const std::string& id, int port) {
        std::string why_not;
        // The name is passed in hex so that any bytes get through the command line. The final "2"
        // comes back as the os field in the other peers' views.
        auto child = ns.spawn({KESTAVON_MDNS_PEER, key, rt::hex_lower(name), id, std::to_string(port), "2"}, why_not);
        EXPECT_TRUE(child) << why_not;
        if (!child) return nullptr;
        auto ready = child->read_line(20s);
        EXPECT_TRUE(ready && ready->rfind("ready ", 0) == 0) << (ready ? *ready : "no answer");
        if (!ready || ready->rfind("ready ", 0) != 0) return nullptr;
        auto peer = std::unique_ptr<Peer>(new Peer());
        peer->child_ = std::move(child);
        // Skips the six characters of "ready "; the rest of the line is the full name.
        peer->full_name_ = ready->substr(6);
        return peer;
    }

    const std::string& full_name() const { return full_name_; }

    // Asks the peer for its table and reads one line for each device until "end". A failed write
    // or 5 s of silence ends the reading as well, with what was collected until then.
    std::vector<PeerView> list() {
        std::vector<PeerView> out;
        if (!child_->write_line("list")) return out;
        while (auto line = child_->read_line(5s)) {
            if (*line == "end") break;
            out.push_back(parse_view(*line));
        }
        return out;
    }

    // The view of `key` once `pred` holds for it, polled until `limit`. The
    // peer process tells its view only when asked, and the real daemons
    // give this test no event when it changes: it is asked every 50 ms.
    template <class Pred>
    std::optional<PeerView> wait_for(const std::string& key, Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + kSeeLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& v : list()) {
                // A view that does not satisfy the predicate yet, such as one with the old ID,
                // does not end the wait; the next poll looks again.
                if (v.key == key && pred(v)) return v;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // Polled as `wait_for` is, for the same reason.
    bool wait_until_empty() {
        const auto deadline = std::chrono::steady_clock::now() + kSeeLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (list().empty()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Sends one command and returns its one-line answer. Failures come back as text too, so a
    // failed comparison prints what went wrong.
    std::string command(const std::string& line) {
        if (!child_->write_line(line)) return "write failed";
        return child_->read_line(10s).value_or("no answer");
    }

private:
    Peer() = default;
    std::unique_ptr<ChildProcess> child_;
    std::string full_name_;
};

// Fixture for the tests with real daemons. Without root, the skip in SetUp() keeps the test body
// from running at all.
class AvahiDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::running_as_root()) {
            GTEST_SKIP() << "real avahi daemons need root for their own network namespace and /run";
        }
    }

    // A namespace with running daemons; skips when namespaces cannot be made here.
    std::unique_ptr<MdnsNetns> make_namespace() {
        std::string why_not;
        auto ns = MdnsNetns::create(why_not);
        // Counts as a failure, because each test has already shown with SKIP_WITHOUT_NAMESPACES
        // that a namespace can be made here.
        if (!ns) ADD_FAILURE() << "no network namespace: " << why_not;
        return ns;
    }
    bool start(MdnsNetns& ns) {
        std::string why_not;
        const bool ok = ns.start_daemons(why_not);
        EXPECT_TRUE(ok) << why_not;
        return ok;
    }
};

// Has to be a macro, because GTEST_SKIP returns from the function it stands in and must leave the
// test itself. The namespace made for the probe is dropped at once.
#define SKIP_WITHOUT_NAMESPACES()                                                                          \
    do {                                                                                                   \
        std::string why_not;                                                                               \
        if (!MdnsNetns::create(why_not)) GTEST_SKIP() << "cannot create a network namespace: " << why_not; \
    } while (0)

TEST_F(AvahiDiscovery, TwoPeersOnOneDaemonSeeEachOtherAndFollowChanges) {
    SKIP_WITHOUT_NAMESPACES();
    auto ns = make_namespace();
    ASSERT_TRUE(ns && start(*ns));

    std::string long_name;
    for (int i = 0; i < 64; ++i) long_name += "\xF0\x9F\x98\x80";  // 256 bytes: too long for one TXT string
    const std::string key_a = key_hex(0xa0);
    const std::string key_b = key_hex(0xb0);
    auto a = Peer::start(*ns, key_a, "Alpha", "123456782", 40001);
    // The "-" starts B without an ID; it gets one further down by "reannounce".
    auto b = Peer::start(*ns, key_b, long_name, "-", 40002);
    ASSERT_TRUE(a && b);
    // The instance name is the first 16 hex digits of the key, that is its first 8 bytes.
    EXPECT_EQ(a->full_name(), key_a.substr(0, 16) + "._kestavon._udp.local.");

    auto b_seen = a->wait_for(key_b, [](const PeerView&) { return true; });
    ASSERT_TRUE(b_seen) << "peer A never saw peer B";
    EXPECT_EQ(b_seen->id, "-");
    EXPECT_EQ(b_seen->os, "2");
    // The name is too long to be announced whole, so the expected value goes through
    // announced_name() as well.
    EXPECT_EQ(b_seen->name_hex, rt::hex_lower(announced_name(long_name)));
    ASSERT_FALSE(b_seen->addrs.empty());
    // Both peers share one daemon in a namespace that is linked to no other, so the loopback
    // address is expected.
    EXPECT_EQ(b_seen->addrs[0], "127.0.0.1#40002");

    auto a_seen = b->wait_for(key_a, [](const PeerView&) { return true; });
    ASSERT_TRUE(a_seen) << "peer B never saw peer A";
    EXPECT_EQ(a_seen->id, "123456782");
    EXPECT_EQ(a_seen->name_hex, rt::hex_lower("Alpha"));
    ASSERT_FALSE(a_seen->addrs.empty());
    EXPECT_EQ(a_seen->addrs[0], "127.0.0.1#40001");
    EXPECT_EQ(a->list().size(), 1u);  // its own record never enters its table

    // What any DNS-SD browser sees: our record with its host name, port and
    // TXT strings (avahi-browse prints them last to first).
    auto browsed = ns->run({"avahi-browse", "-rpt", "_kestavon._udp"}, 10s);
    ASSERT_TRUE(browsed);
    const std::string instance_a = key_a.substr(0, 16);
    // Read from the back, the TXT strings give the order on the wire: v, id, key, name, os. The
    // match starts at the instance name, leaving out the interface and protocol columns before it.
    const std::string expected_a = ";" + instance_a + ";_kestavon._udp;local;" + instance_a +
                                   ".local;127.0.0.1;40001;" + "\"os=2\" \"name=Alpha\" \"key=" + key_a +
                                   "\" \"id=123456782\" \"v=1\"";
    EXPECT_NE(browsed->find(expected_a), std::string::npos) << *browsed;
    EXPECT_NE(browsed->find(";" + key_b.substr(0, 16) + ";_kestavon._udp;local;"), std::string::npos)
        << *browsed;

    // Registration gives B its ID: A learns it from the new record.
    EXPECT_EQ(a->command("find 234567899"), "none");
    // The "none" just before proves that the ID was unknown to A, so finding it later can only
    // come from this announcement.
    EXPECT_EQ(b->command("reannounce 234567899"), "ok");
    EXPECT_TRUE(a->wait_for(key_b, [](const PeerView& v) { return v.id == "234567899"; }))
        << "re-announced ID never arrived";
    // Asked only after the wait above, since B's "ok" says nothing about when the new record
    // reaches A.
    EXPECT_EQ(a->command("find 234567899"), "found " + key_b);

    EXPECT_EQ(b->command("stop"), "ok");
    EXPECT_TRUE(a->wait_until_empty()) << "withdrawn record stayed in the table";
}

// A record from an announcer nobody here wrote, with every key twice: DNS-SD
// says the first occurrence on the wire counts. The wire order is read back
// with a plain DNS query, independent of avahi's own lists.
TEST_F(AvahiDiscovery, RepeatedTxtKeysCountByTheirFirstOccurrence) {
    SKIP_WITHOUT_NAMESPACES();
    auto ns = make_namespace();
    ASSERT_TRUE(ns && start(*ns));
    auto watcher = Peer::start(*ns, key_hex(0x30), "Beobachter", "-", 42001);
    ASSERT_TRUE(watcher);

    // Each repeated field has a different value in its second occurrence, so the result shows
    // which one was read.
    const std::string first_key = key_hex(0x40);
    const std::string later_key = key_hex(0x50);
    std::string why_not;
    // avahi-publish reports on stderr.
    auto announcer = ns->spawn({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "avahi-publish", "-s", "fremd", "_kestavon._udp", "42002", "v=1",
                                "key=" + first_key, "id=123456782", "name=Erster", "os=2", "key=" + later_key,
                                "id=234567899", "name=Zweiter", "os=3"},
                               why_not);
    ASSERT_TRUE(announcer) << why_not;
    // Waits until the daemon has taken the record; a query sent before that could find nothing.
    // The shell merged stderr into stdout, so read_line() sees this message.
    auto established = announcer->read_line(10s);
    ASSERT_TRUE(established && established->find("Established") != std::string::npos)
        << (established ? *established : "avahi-publish gave no answer");

    auto wire = ns->run({DEBIAN_PYTHON3, KESTAVON_MDNS_TXT_QUERY, "fremd._kestavon._udp.local", "127.0.0.1"}, 15s);
    ASSERT_TRUE(wire);
    // rfind() with position 0 tests for a prefix. This pins down what the rest of the test relies
    // on: the first values really come first on the wire.
    ASSERT_EQ(wire->rfind("v=1\nkey=" + first_key + "\nid=123456782\nname=Erster\nos=2\n", 0), 0u)
        << "the announcer's wire order is not the one assumed here:\n"
        << *wire;

    auto seen = watcher->wait_for(first_key, [](const PeerView&) { return true; });
    // Lists what the watcher did see before the assertion below ends the test, for instance a
    // record read under its later key.
    if (!seen) {
        for (const auto& v : watcher->list())
            ADD_FAILURE() << "seen instead: key=" << v.key << " id=" << v.id << " name=" << v.name_hex;
    }
    ASSERT_TRUE(seen) << "the foreign record was never read under its first key";
    EXPECT_EQ(seen->id, "123456782");
    EXPECT_EQ(seen->name_hex, rt::hex_lower("Erster"));
    EXPECT_EQ(seen->os, "2");
    // The second key must not show up as a device of its own either.
    for (const auto& v : watcher->list()) EXPECT_NE(v.key, later_key);
}

TEST_F(AvahiDiscovery, PeersInTwoNamespacesSeeEachOtherOverALink) {
    SKIP_WITHOUT_NAMESPACES();
    auto left = make_namespace();
    auto right = make_namespace();
    ASSERT_TRUE(left && right);
    std::string why_not;
    // The link is made before the daemons start, so they find the interface when they come up.
    // Both ends are in the same /24 and reach each other without a router.
    ASSERT_TRUE(testsupport::link_netns(*left, "198.18.0.1/24", *right, "198.18.0.2/24", why_not)) << why_not;
    ASSERT_TRUE(start(*left) && start(*right));

    const std::string key_a = key_hex(0x10);
    const std::string key_b = key_hex(0x20);
    auto a = Peer::start(*left, key_a, "Links", "123456782", 41001);
    auto b = Peer::start(*right, key_b, "Rechts", "234567899", 41002);
    ASSERT_TRUE(a && b);

    // Waits for a view with an address, because addrs[0] is read right after.
    auto b_seen = a->wait_for(key_b, [](const PeerView& v) { return !v.addrs.empty(); });
    ASSERT_TRUE(b_seen) << "no record crossed the link";
    EXPECT_EQ(b_seen->addrs[0], "198.18.0.2#41002");
    EXPECT_EQ(b_seen->id, "234567899");
    // A loopback address from the other side would lead A back to itself, so none may be listed.
    for (const auto& addr : b_seen->addrs) EXPECT_EQ(addr.rfind("127.", 0), std::string::npos) << addr;
    auto a_seen = b->wait_for(key_a, [](const PeerView& v) { return !v.addrs.empty(); });
    ASSERT_TRUE(a_seen);
    EXPECT_EQ(a_seen->addrs[0], "198.18.0.1#41001");

    EXPECT_EQ(b->command("stop"), "ok");
    EXPECT_TRUE(a->wait_until_empty()) << "the goodbye never crossed the link";
}

// The daemon on one side restarts (the bus stays): while it is gone that
// side's table holds nothing the old daemon reported, the other side sees
// the goodbye; once it runs again, each side finds the other again.
TEST_F(AvahiDiscovery, ADaemonRestartClearsTheTableAndBothSidesFindEachOtherAgain) {
    SKIP_WITHOUT_NAMESPACES();
    auto left = make_namespace();
    auto right = make_namespace();
    ASSERT_TRUE(left && right);
    std::string why_not;
    ASSERT_TRUE(testsupport::link_netns(*left, "198.18.1.1/24", *right, "198.18.1.2/24", why_not)) << why_not;
    ASSERT_TRUE(start(*left) && start(*right));

    const std::string key_a = key_hex(0x60);
    const std::string key_b = key_hex(0x70);
    auto a = Peer::start(*left, key_a, "Bleibt", "123456782", 43001);
    auto b = Peer::start(*right, key_b, "Neustart", "234567899", 43002);
    ASSERT_TRUE(a && b);
    const auto has_addr = [](const PeerView& v) { return !v.addrs.empty(); };
    ASSERT_TRUE(a->wait_for(key_b, has_addr));
    ASSERT_TRUE(b->wait_for(key_a, has_addr));

    // The second round shows that the recovery leaves the facility able to cope with another loss.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first restart" : "second restart");
        ASSERT_TRUE(right->stop_avahi(why_not)) << why_not;
        // The two tables empty in different ways: B's facility itself reports its services as
        // removed, while A has to hear the goodbye over the link.
        EXPECT_TRUE(b->wait_until_empty()) << "the table kept what the gone daemon reported";
        EXPECT_TRUE(a->wait_until_empty()) << "the goodbye never arrived";

        const auto restarted = std::chrono::steady_clock::now();
        ASSERT_TRUE(right->start_avahi(why_not)) << why_not;
        // Both directions are checked, as they depend on different steps: B finds A only if its
        // browse was opened again, and A finds B only if its record was published again.
        auto a_again = b->wait_for(key_a, has_addr);
        EXPECT_TRUE(a_again) << "the restarted side never found the other again";
        auto b_again = a->wait_for(key_b, has_addr);
        EXPECT_TRUE(b_again) << "the restarted side was never announced again";
        if (b_again) {
            EXPECT_EQ(b_again->addrs[0], "198.18.1.2#43002");
        }
        // The time is recorded for the test report and not checked. It runs from before the
        // daemon's start until both sides have been waited for.
        RecordProperty(
            round == 0 ? "seconds_to_find_again" : "seconds_to_find_again_2",
            std::to_string(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count()));
    }
    // Its announcement still follows changes.
    EXPECT_EQ(b->command("reannounce 345678908"), "ok");
    EXPECT_TRUE(a->wait_for(key_b, [](const PeerView& v) { return v.id == "345678908"; }));
}

// Runs anywhere: a system bus address that leads nowhere stands for a machine
// without D-Bus or avahi.
TEST(AvahiUnavailable, StartLogsOnceAndReturnsNoDiscovery) {
    // mkdtemp() writes the final name into this array, so it cannot be a string constant. In the
    // fresh directory no socket exists under the name used below.
    char dir[] = "/tmp/kvmdns-nobus-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string address = std::string("unix:path=") + dir + "/no_bus_socket";
    // Set before the first connection is tried, because the D-Bus library takes the bus address
    // from the environment.
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1), 0);

    asio::io_context io;
    net::Timings timings;
    LanAnnouncement announcement;
    announcement.name = "Ohne mDNS";
    // First the call that returns the error, to check its kind; the call further down turns the
    // same failure into a warning and a null result.
    auto opened = open_lan_discovery(announcement, announcement.key, io.get_executor(), timings);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), MdnsError::Kind::Unavailable) << opened.error().message();

    // Created after the first attempt, so that the text checked below belongs to
    // start_lan_discovery() alone.
    testsupport::LogCapture log("kestavon_core");
    EXPECT_EQ(start_lan_discovery(announcement, announcement.key, io.get_executor(), timings), nullptr);
    const std::string text = log.text();
    // Only the beginning is compared, because the reason at the end of the message comes from
    // below and may differ between systems.
    EXPECT_EQ(
        text.rfind(
            "warning mDNS nicht verfügbar, keine LAN-Gerätefindung error=mDNS-Dienst nicht erreichbar: ", 0),
        0u)
        << text;
    // The first line break being the last character means that exactly one line was logged.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one warning, not more";
    rmdir(dir);
}

}  // namespace
}  // namespace kestavon::net
