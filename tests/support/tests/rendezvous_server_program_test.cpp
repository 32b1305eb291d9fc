// The rendezvous server as the program scripts/run starts: devices that
// registered through the real client keep their IDs across a restart and are
// introduced to each other by the restarted server; a state file that cannot
// be trusted is named and moved aside; a port or state file still held by
// another server is waited for and, when it stays held, named.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "identity/device_key.h"
#include "net/base/socket_addr_text.h"
#include "net/connect/rendezvous_client.h"
#include "protocol/constants.h"
#include "protocol/version.h"
#include "runtime/channel.h"
#include "runtime/hex.h"
#include "runtime/task.h"
#include "support/general/temp_dir.h"
#include "support/net/line_peer.h"
#include "support/net/offer_reading.h"
#include "support/net/quic_test_bed.h"
#include "support/net/rendezvous_state.h"

namespace kestavon::testsupport {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened reads as an
// empty string.
std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The server program with its standard error on the same lines as its
// standard output.
class ServerProgram {
public:
    ServerProgram(const std::vector<std::string>& args) {
        // With `sh -c`, the first word after the script becomes $0 and the rest $@, so the quoted
        // forms pass the program and its arguments on unsplit. The exec replaces the shell, so the
        // child's pid is the server's own and the SIGTERM from stop() reaches it.
        std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 2>&1", KESTAVON_RENDEZVOUS_SERVER};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string why;
        auto child = ChildProcess::spawn(argv, why);
        if (!child) throw std::runtime_error(why);
        pid_ = child->pid();
        // Taken before the move below empties `child`. The raw pointer relies on lines_ keeping
        // the process object alive.
        process_ = child.get();
        lines_ = std::make_unique<LinePeer>(std::move(child));
    }

    // The "listening ADDR:PORT KEYHEX" line, or none.
    std::optional<std::string> listening() { return lines_->wait_for("listening ", 10s); }
    std::optional<std::string> line(const std::string& prefix) { return lines_->wait_for(prefix, 10s); }
    std::optional<std::string> any_line(const std::vector<std::string>& prefixes) {
        return lines_->wait_for_any(prefixes, 10s);
    }
    // Asks the server to end and returns its status, which the tests expect to be 0. exit_status()
    // sends no signal and is for runs that end by themselves.
    std::optional<int> stop() {
        ::kill(pid_, SIGTERM);
        return process_->wait(10s);
    }
    std::optional<int> exit_status() { return process_->wait(10s); }

private:
    pid_t pid_ = -1;
    ChildProcess* process_ = nullptr;
    std::unique_ptr<LinePeer> lines_;
};

// 64 hex digits, the 32 bytes that array_from_hex<32> needs. Both the servers started with it and
// the expected public key derive from this one value.
const std::string kSeed(64, '7');

// The public key worked out on the test's side, to compare with the third word of the listening
// line.
std::string key_hex() {
    return rt::hex_lower(identity::DeviceKey::from_seed(*rt::array_from_hex<32>(kSeed)).public_key());
}

// One device: its endpoint stays, its client is made anew for each server
// run, as a device's program would after losing the server.
struct Device {
    identity::DeviceKey key = identity::DeviceKey::generate();
    std::shared_ptr<net::DeviceEndpoint> endpoint;
    std::shared_ptr<net::RendezvousClient> client;
    // Declared after client and endpoint, so it is destroyed before them.
    std::optional<rt::ScopedTask<net::AnnounceOutcome>> announcing;
    std::optional<rt::Receiver<protocol::PeerOffer>> offers;
};

class RendezvousServerProgram : public ::testing::Test {
protected:
    Device device() {
        Device d;
        d.endpoint = bed.endpoint(d.key, timings);
        return d;
    }
    void use_server(Device& d, const asio::ip::udp::endpoint& at) {
        // Replaces only the client; the endpoint and key stay, so the new server meets the same
        // device. An announcement still running holds its own reference to the old client.
        d.client = std::make_shared<net::RendezvousClient>(at, d.endpoint, server_key, timings);
    }
    // Throws on failure, because the ASSERT macros work only in functions returning void; gtest
    // reports the exception as a failed test.
    std::uint64_t registered_id(Device& d) {
        auto r = bed.run(
            d.client->register_device("Gerät", protocol::OWN_OS, std::string(protocol::CORE_VERSION)));
        if (!r) throw std::runtime_error(r.error().message());
        return r->device_id().value();
    }
    // Announces the device and waits for the acknowledgement; false when the
    // server refused the ID.
    bool announced(Device& d, std::uint64_t id) {
        protocol::Announce a;
        *a.mutable_protocol_version() = protocol::own_version();
        a.mutable_device_id()->set_value(id);
        a.set_name("Gerät");
        a.set_os(protocol::OWN_OS);
        a.set_core_version(std::string(protocol::CORE_VERSION));
        // Shared with the callback, which may run after this function has given up waiting and
        // returned.
        auto acked = std::make_shared<std::promise<void>>();
        auto [tx, rx] = rt::channel<protocol::PeerOffer>(4);
        // Everything is captured by value, since the task goes on running in d.announcing after
        // this function returns. The body moves its captures out and so can be called only once.
        auto body = [client = d.client, a = std::move(a), tx = std::move(tx), acked]() mutable {
            return client->announce(std::move(a), std::move(tx),
                                    [acked](const protocol::AnnounceAck&) -> asio::awaitable<void> {
                                        acked->set_value();
                                        co_return;
                                    });
        };
        // The new task is spawned before emplace drops an earlier one, as arguments are evaluated
        // first.
        d.announcing.emplace(rt::spawn(bed.executor(), std::move(body), "announce"));
        d.offers.emplace(std::move(rx));
        auto done = acked->get_future();
        // The announcement ends at once when refused.
        for (auto waited = 0ms; waited < 10s; waited += 20ms) {
            // Up to 500 rounds of 20 ms make the 10 s limit. The acknowledgement is looked at
            // before the end of the task.
            if (done.wait_for(20ms) == std::future_status::ready) return true;
            if (d.announcing->is_finished()) return false;
        }
        // Neither acknowledged nor ended in time: false here too, so a false alone does not prove
        // a refusal.
        return false;
    }

    static asio::ip::udp::endpoint address_of(const std::string& listening_line) {
        const auto text = LinePeer::word(listening_line, 1);
        // Word 1 is ADDR:PORT, and the last colon parts the two: the text before it is the
        // address, the digits after it the port.
        const auto colon = text.rfind(':');
        return {asio::ip::make_address(text.substr(0, colon)),
                static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
    }

    // Devices run their tasks on this bed's executor. They are locals of the test bodies, so they
    // are gone before the fixture's members are destroyed.
    QuicTestBed bed;
    net::Timings timings = fast_timings();
    identity::PublicKey server_key =
        identity::DeviceKey::from_seed(*rt::array_from_hex<32>(kSeed)).public_key();
    TempDir dir;
    // Must follow `dir`, since members are initialised in the order they are declared.
    std::filesystem::path state = dir / "rendezvous.db";
};

TEST_F(RendezvousServerProgram, DevicesKeepTheirIdsAcrossARestartAndAreIntroducedByTheNewRun) {
    std::uint64_t id_a = 0, id_b = 0;
    asio::ip::udp::endpoint at;
    auto a = device();
    auto b = device();
    {
        // Port 0 lets the system choose a free port; the real one is read from the listening line
        // and kept in `at` for the second run.
        ServerProgram first({"--listen", "127.0.0.1:0", "--seed", kSeed, "--state", state.string()});
        EXPECT_EQ(first.line("state file "), "state file " + state.string() + ": 0 devices");
        auto line = first.listening();
        ASSERT_TRUE(line);
        EXPECT_EQ(LinePeer::word(*line, 2), key_hex());
        at = address_of(*line);
        use_server(a, at);
        use_server(b, at);
        id_a = registered_id(a);
        id_b = registered_id(b);
        ASSERT_NE(id_a, id_b);
        // Only the first device announces itself here. The second is merely registered, so the
        // next run also shows that registration alone is enough to be stored.
        ASSERT_TRUE(announced(a, id_a));
        // The first server has to be gone before the second starts, as both use the same port and
        // state file.
        EXPECT_EQ(first.stop(), 0);
    }
    // The same key from a seed file, as scripts/run passes it.
    const auto seed_file = dir / "rendezvous.seed";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server reads it. One trailing newline is accepted; the seed file test below shows that two
    // are not.
    std::ofstream(seed_file) << kSeed << "\n";
    ServerProgram second({"--listen", net::socket_addr_text(at), "--seed-file", seed_file.string(), "--state",
                          state.string()});
    EXPECT_EQ(second.line("state file "), "state file " + state.string() + ": 2 devices");
    auto line = second.listening();
    ASSERT_TRUE(line);
    EXPECT_EQ(LinePeer::word(*line, 2), key_hex());
    // Fresh clients for the new run, still expecting the same server key, which holds because the
    // seed is the same.
    use_server(a, at);
    use_server(b, at);
    ASSERT_TRUE(announced(a, id_a)) << "the restarted server refused " << id_a;
    ASSERT_TRUE(announced(b, id_b)) << "the restarted server refused " << id_b;

    // A connect through the restarted server reaches the other device.
    auto offer = bed.run(a.client->request_connection(id_b));
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_EQ(key_of(*offer), b.key.public_key());
    EXPECT_EQ(offer->peer().id().value(), id_b);
    auto pushed = bed.run(b.offers->receive());
    ASSERT_TRUE(pushed);
    EXPECT_EQ(key_of(*pushed), a.key.public_key());
    EXPECT_EQ(pushed->peer().id().value(), id_a);

    // Another key cannot take over a stored ID.
    auto impostor = device();
    use_server(impostor, at);
    EXPECT_FALSE(announced(impostor, id_b));
    EXPECT_EQ(second.stop(), 0);
}

TEST_F(RendezvousServerProgram, ASeedFileThatHoldsNoSeedIsRefused) {
    const auto seed_file = dir / "rendezvous.seed";
    // Each entry misses the accepted form by a little: nothing at all, 63 digits, 65 digits, a
    // second newline, 64 characters that are not hex, and a leading space.
    for (const std::string& bytes : {std::string(""), std::string(63, '7'), kSeed + "7", kSeed + "\n\n",
                                     std::string(64, 'x'), " " + kSeed}) {
        std::ofstream(seed_file, std::ios::trunc) << bytes;
        ServerProgram server({"--listen", "127.0.0.1:0", "--seed-file", seed_file.string()});
        EXPECT_EQ(server.line("--seed-file"), "--seed-file wants a file holding 64 hex digits") << bytes;
        // Status 2 marks unusable arguments, while a port or state file that stays held ends with
        // 1 in the last test.
        EXPECT_EQ(server.exit_status(), 2) << bytes;
    }
    ServerProgram missing({"--listen", "127.0.0.1:0", "--seed-file", (dir / "nothing").string()});
    EXPECT_EQ(missing.exit_status(), 2);
}

TEST_F(RendezvousServerProgram, AStateFileThatCannotBeTrustedIsNamedMovedAsideAndStartedAfresh) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // The header is built with an explicit length of 16 because a plain C string would stop at its
    // NUL; with 84 zero bytes it makes 100, the size of a SQLite database header. Its reason ends
    // at the colon, so what follows is left unchecked.
    const Case cases[] = {
        {"empty", "", "Zustandsdatei abgelehnt: leer"},
        {"text", "listening 127.0.0.1:21116\n", "Zustandsdatei abgelehnt: keine SQLite-Datenbank"},
        {"an SQLite header and nothing after it",
         std::string("SQLite format 3\0", 16) + std::string(84, '\0'), "Zustandsdatei abgelehnt: "},
    };
    for (const auto& c : cases) {
        // The previous round left a valid database at this path.
        std::filesystem::remove(state);
        std::ofstream(state, std::ios::binary) << c.bytes;
        ServerProgram server({"--listen", "127.0.0.1:0", "--state", state.string()});
        auto notice = server.line("state file ");
        ASSERT_TRUE(notice) << c.name;
        const std::string refused = "state file " + state.string() + " refused (" + c.reason;
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(notice->rfind(refused, 0), 0u) << c.name << ": " << *notice;
        const auto moved = notice->find("moved aside to ");
        ASSERT_NE(moved, std::string::npos) << *notice;
        // The path is what stands between "moved aside to " and the next semicolon: from "moved
        // aside to P; starting" it cuts out P.
        const auto aside_start = moved + std::string("moved aside to ").size();
        const std::filesystem::path aside =
            notice->substr(aside_start, notice->find(';', aside_start) - aside_start);
        EXPECT_EQ(aside.string().rfind(state.string() + ".damaged-", 0), 0u) << *notice;
        EXPECT_EQ(bytes_of(aside), c.bytes) << c.name;
        EXPECT_NE(notice->find("starting with an empty registry"), std::string::npos) << *notice;
        // The same prefix a second time: the refusal comes first, then the count of the fresh
        // registry.
        EXPECT_EQ(server.line("state file "), "state file " + state.string() + ": 0 devices") << c.name;
        ASSERT_TRUE(server.listening()) << c.name;
        // Stopped before the file is reopened below, since a running server holds its state file.
        EXPECT_EQ(server.stop(), 0);
        std::filesystem::remove(aside);
        // What it left is a valid, empty state file.
        auto reopened = RendezvousStateFile::open(state);
        ASSERT_TRUE(reopened) << c.name << ": " << reopened.error().message();
        EXPECT_TRUE((*reopened)->devices().empty());
    }
}

TEST_F(RendezvousServerProgram, APortOrStateFileStillHeldIsWaitedForThenNamed) {
    // Holds both the port and the state file until it is stopped near the end of the test.
    ServerProgram running({"--listen", "127.0.0.1:0", "--state", state.string()});
    auto line = running.listening();
    ASSERT_TRUE(line);
    const auto taken = LinePeer::word(*line, 1);

    {
        // Started without a state file, so the port is all it competes for.
        ServerProgram late({"--listen", taken, "--port-wait-ms", "200"});
        EXPECT_EQ(late.line(taken), taken + " is still taken, waiting up to 200 ms for it");
        auto why = late.line("cannot start");
        ASSERT_TRUE(why);
        EXPECT_EQ(*why, "cannot start on " + taken + ": Socket: Adresse wird bereits verwendet");
        EXPECT_EQ(late.exit_status(), 1);
    }
    {
        const auto before = bytes_of(state);
        // Port 0 avoids the port conflict, leaving the state file as the only thing contested.
        ServerProgram sharing(
            {"--listen", "127.0.0.1:0", "--state", state.string(), "--port-wait-ms", "200"});
        EXPECT_EQ(sharing.line("state file "),
                  "state file " + state.string() + " is held by another process, waiting for it");
        auto why = sharing.line("cannot start");
        ASSERT_TRUE(why);
        // Compared as a prefix, because further detail follows the last colon.
        EXPECT_EQ(why->rfind("cannot start: state file " + state.string() +
                                 ": Zustandsdatei wird von einem anderen Prozess benutzt: ",
                             0),
                  0u)
            << *why;
        EXPECT_EQ(sharing.exit_status(), 1);
        // A valid file in use is never moved aside.
        EXPECT_EQ(bytes_of(state), before);
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().string().find(".damaged-"), std::string::npos) << e.path();
    }
    // A successor started while the server still runs takes over file and
    // port once it has stopped.
    ServerProgram successor({"--listen", taken, "--state", state.string(), "--port-wait-ms", "20000"});
    // Seeing either message proves the successor met the conflict before the old server is
    // stopped. Which of the two it meets first is left open.
    EXPECT_TRUE(successor.any_line({"state file " + state.string() + " is held", taken + " is still taken"}));
    EXPECT_EQ(running.stop(), 0);
    auto took_over = successor.listening();
    ASSERT_TRUE(took_over);
    EXPECT_EQ(LinePeer::word(*took_over, 1), taken);
    EXPECT_EQ(successor.stop(), 0);
}

}  // namespace
}  // namespace kestavon::testsupport
