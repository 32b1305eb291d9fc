// The order queue of one controller session, through the real dispatcher, at
// its two edges: the session's own command queue is full (the peer stopped
// reading and the transport's windows are full), so the call that waits for
// room answers only once the session takes one again; and the calls behind
// it fill the order queue up to its limit, past which a pointer move takes
// the place of the move waiting last while presses, releases and commands
// still wait, up to the hard limit, past which a call is refused at once.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "net/discovery/discovery_record.h"
#include "protocol/constants.h"
#include "support/session/scripted_controlled_peer.h"
#include "two_devices.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using testing::Answer;
using testing::eventually;
using testsupport::PeerReply;
using testsupport::ScriptedControlledPeer;
using testsupport::ScriptStep;

constexpr std::uint64_t kPeerId = 123456782;
constexpr std::size_t kSessionCommandQueue = 256;
const std::string kBusy = R"({"code":"session_busy","message":"Session nimmt gerade keine Eingaben an"})";

// An opening that asks the owner and is granted, as a controlled device
// answers it.
std::vector<ScriptStep> approval_script() {
    protocol::ControlMessage ack;
    ack.mutable_hello_ack()->mutable_protocol_version()->set_major(1);
    ack.mutable_hello_ack()->add_capabilities("h264");
    ack.mutable_hello_ack()->add_accepted_methods(protocol::AUTH_METHOD_APPROVAL);
    protocol::ControlMessage granted;
    auto* monitor = granted.mutable_auth_result()->mutable_granted()->add_monitors();
    monitor->set_width(1920);
    monitor->set_height(1080);
    monitor->set_scale(1.0f);
    monitor->set_primary(true);
    return {{true, {PeerReply::hello_ack(std::move(ack))}}, {true, {PeerReply::send(std::move(granted))}}};
}

// One desktop program with a controller session to a scripted device on the
// LAN that stops reading after the opening.
class StalledSession {
public:
    StalledSession(std::size_t queue_limit, std::size_t hard_limit) {
        ScriptedControlledPeer::Config config;
        config.script = approval_script();
        config.read_after_script = false;
        auto started = ScriptedControlledPeer::start(runtime.executor(), std::move(config));
        if (!started.ok()) throw std::runtime_error(started.error().message());
        peer = std::move(*started);

        device =
            std::make_unique<testing::Device>(runtime, "Steuerplatz", nullptr, testing::fast_core_timings());
        device->config.session_queue_limit = queue_limit;
        device->config.session_queue_hard_limit = hard_limit;
        if (auto r = device->start(); !r) throw std::runtime_error(r.error());
        announce_peer();

        const auto connected =
            device->dispatch("session_connect", json{{"target", std::to_string(kPeerId)}}.dump());
        if (!connected.resolved) throw std::runtime_error("connect: " + connected.json);
        session = json::parse(connected.json).get<std::uint64_t>();
        if (!*runtime.block_on([p = peer] { return p->script_done(); }))
            throw std::runtime_error("the opening did not run to its end");
    }
    ~StalledSession() {
        peer.reset();
        runtime.stop();
        runtime.join();
    }

    std::string input_args(float x) const {
        return json{{"session", session}, {"event", {{"type", "mouse_move"}, {"x", x}, {"y", 0.5}}}}.dump();
    }
    std::string key_args(std::uint32_t hid, bool pressed) const {
        return json{{"session", session}, {"event", {{"type", "key"}, {"hid", hid}, {"pressed", pressed}}}}
            .dump();
    }
    std::string command_args(const json& command) const {
        return json{{"session", session}, {"command", command}}.dump();
    }

    // The peer's next messages, without its Pings, until `last` holds for
    // one (included) or none comes for a while.
    template <class Pred>
    std::vector<protocol::ControlMessage> peer_messages_until(Pred last) {
        auto got =
            runtime.block_on([p = peer, &last]() -> asio::awaitable<std::vector<protocol::ControlMessage>> {
                std::vector<protocol::ControlMessage> out;
                for (;;) {
                    auto r = co_await p->next_message(10s);
                    if (!r) co_return out;
                    if (r->message.has_ping()) continue;
                    out.push_back(std::move(r->message));
                    if (last(out.back())) co_return out;
                }
            });
        return std::move(*got);
    }

    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    std::shared_ptr<ScriptedControlledPeer> peer;
    std::unique_ptr<testing::Device> device;
    std::uint64_t session = 0;

private:
    // What the peer looks like on the LAN, played through the device's mDNS
    // facility; listed once its discovery took it in.
    void announce_peer() {
        const auto addr = peer->address();
        const net::LanAnnouncement a{kPeerId, "Werkstatt", peer->public_key(), protocol::OWN_OS, addr.port()};
        const auto record = net::service_info(a).value();
        net::MdnsResolved resolved{record.full_name, {addr.address()}, a.port, record.txt};
        std::shared_ptr<net::MdnsEventStream> events;
        if (!eventually([&] {
                if (device->mdns_states->empty()) return false;
                auto& state = *device->mdns_states->back();
                std::lock_guard lock(state.mutex);
                events = state.events;
                return events != nullptr;
            }))
            throw std::runtime_error("the core does not browse");
        if (!events->push(resolved)) throw std::runtime_error("announcement dropped");
        if (!eventually([&] {
                const auto listed = device->dispatch("devices_lan", "{}");
                return listed.resolved && json::parse(listed.json).size() == 1;
            }))
            throw std::runtime_error("the LAN entry is not listed");
    }
};

float x_of(const protocol::ControlMessage& m) {
    return m.input_event().mouse_move().x();
}

TEST(SessionQueue, WhileTheSessionTakesNothingCallsWaitInOrderAndPastTheLimitOnlyPointerMovesGiveWay) {
    constexpr std::size_t kLimit = 8;
    constexpr std::size_t kHardLimit = kLimit + 4;
    StalledSession s(kLimit, kHardLimit);

    // Offers the peer never reads, more than its stream window and our send
    // window hold: the session stalls writing one of them.
    constexpr int kOffers = 16;
    const std::string sdp(1'000'000, 'v');
    for (int k = 0; k < kOffers; ++k) {
        const auto offered = s.device->dispatch(
            "session_command",
            s.command_args({{"type", "call"}, {"signal", {{"type", "offer"}, {"sdp", sdp}}}}));
        ASSERT_TRUE(offered.resolved) << k << ": " << offered;
    }

    // Inputs one at a time, each answered once queued, until the session's
    // queue is full: that call waits.
    // Shared with the replies, which a failed test leaves to the end of the
    // program ("abgebrochen").
    struct Answers {
        std::mutex m;
        std::vector<std::pair<int, Answer>> list;  // call number, answer; in order of arrival
    };
    const auto log = std::make_shared<Answers>();
    std::mutex& m = log->m;
    std::vector<std::pair<int, Answer>>& answers = log->list;
    const auto send_input = [&](int k) {
        s.device->send("session_input", s.input_args(static_cast<float>(k)),
                       [log, k](bool ok, std::string j) {
                           std::lock_guard lock(log->m);
                           log->list.push_back({k, Answer{ok, std::move(j), true}});
                       });
    };
    const auto answered = [&] {
        std::lock_guard lock(m);
        return answers.size();
    };
    int taken = 0;
    for (;; ++taken) {
        ASSERT_LE(taken, 400) << "the session never stopped taking commands";
        send_input(taken);
        if (!eventually([&] { return answered() == static_cast<std::size_t>(taken) + 1; }, 1500ms)) break;
    }
    RecordProperty("inputs_before_the_wait", taken);
    // The offers still queued and these inputs fill the 256 slots.
    EXPECT_GE(taken, static_cast<int>(kSessionCommandQueue) - kOffers);
    EXPECT_LE(taken, static_cast<int>(kSessionCommandQueue));
    {
        std::lock_guard lock(m);
        for (int k = 0; k < taken; ++k) {
            EXPECT_EQ(answers[k].first, k);
            EXPECT_TRUE(answers[k].second.resolved) << k << ": " << answers[k].second;
        }
    }

    // The waiting call and those behind it, up to the limit, are held.
    const int first_waiting = taken;
    for (std::size_t k = 1; k < kLimit; ++k) send_input(first_waiting + static_cast<int>(k));
    EXPECT_EQ(answered(), static_cast<std::size_t>(taken));
    const auto send = [&](int k, const char* name, std::string args) {
        s.device->send(name, std::move(args), [log, k](bool ok, std::string j) {
            std::lock_guard lock(log->m);
            log->list.push_back({k, Answer{ok, std::move(j), true}});
        });
    };
    const auto last_answer = [&] {
        std::lock_guard lock(m);
        return answers.back();
    };
    // Past the limit a move replaces the move waiting last, which is
    // answered at once; a press waits; a move behind the press waits too,
    // until a newer one replaces it; the release and a command wait.
    const int newest_move = first_waiting + static_cast<int>(kLimit);
    send_input(newest_move);
    ASSERT_EQ(answered(), static_cast<std::size_t>(taken) + 1);
    EXPECT_EQ(last_answer().first, newest_move - 1);
    EXPECT_EQ(last_answer().second.json, "null");
    constexpr int kPress = 10'001, kRelease = 10'002, kMonitor = 10'003;
    send(kPress, "session_input", s.key_args(4, true));
    const int behind_press = newest_move + 1;
    send_input(behind_press);
    EXPECT_EQ(answered(), static_cast<std::size_t>(taken) + 1) << "the press or the move behind it answered";
    send_input(behind_press + 1);
    ASSERT_EQ(answered(), static_cast<std::size_t>(taken) + 2);
    EXPECT_EQ(last_answer().first, behind_press);
    send(kRelease, "session_input", s.key_args(4, false));
    send(kMonitor, "session_command", s.command_args({{"type", "select_monitor"}, {"index", 77}}));
    EXPECT_EQ(answered(), static_cast<std::size_t>(taken) + 2);

    // At the hard limit even a command is refused before the dispatcher
    // returns.
    const auto refused_command = testing::answer_of(
        [&](CommandReply reply) {
            s.device->app->on_command("session_command",
                                      s.command_args({{"type", "select_monitor"}, {"index", 78}}),
                                      std::move(reply));
        },
        0ms);
    EXPECT_TRUE(refused_command.answered) << "not refused at once";
    EXPECT_FALSE(refused_command.resolved);
    EXPECT_EQ(refused_command.json, kBusy);
    // Another session's calls do not wait behind this one.
    const auto elsewhere = s.device->dispatch(
        "session_input",
        json{{"session", s.session + 1}, {"event", {{"type", "key"}, {"hid", 4}, {"pressed", true}}}}.dump());
    EXPECT_EQ(elsewhere.json, R"({"code":"no_session","message":"Session nicht gefunden"})");
    EXPECT_EQ(answered(), static_cast<std::size_t>(taken) + 2)
        << "a held call answered while the session took nothing";

    // The peer reads again: every held call answers null, in the order sent.
    std::vector<int> held;
    for (int k = first_waiting; k < newest_move - 1; ++k) held.push_back(k);
    for (int k : {newest_move, kPress, behind_press + 1, kRelease, kMonitor}) held.push_back(k);
    s.peer->resume_reading();
    ASSERT_TRUE(
        eventually([&] { return answered() == static_cast<std::size_t>(taken) + 2 + held.size(); }, 20s));
    {
        std::lock_guard lock(m);
        std::vector<int> order;
        for (std::size_t i = static_cast<std::size_t>(taken) + 2; i < answers.size(); ++i) {
            order.push_back(answers[i].first);
            EXPECT_EQ(answers[i].second.json, "null") << answers[i].first << ": " << answers[i].second;
        }
        EXPECT_EQ(order, held);
    }

    // On the wire: the offers, then every input that was not replaced and
    // the command, in order; nothing refused (a last move marks the end).
    constexpr float kMarker = 1e6f;
    ASSERT_TRUE(s.device->dispatch("session_input", s.input_args(kMarker)).resolved);
    const auto messages = s.peer_messages_until(
        [&](const protocol::ControlMessage& msg) { return msg.has_input_event() && x_of(msg) == kMarker; });
    int offers = 0;
    std::vector<std::string> sent;
    for (const auto& msg : messages) {
        if (msg.has_call_signal()) {
            EXPECT_EQ(sent.size(), 0u) << "an offer after an input";
            EXPECT_EQ(msg.call_signal().offer().size(), sdp.size());
            ++offers;
        } else if (msg.has_input_event() && msg.input_event().has_key()) {
            sent.push_back(msg.input_event().key().pressed() ? "press" : "release");
        } else if (msg.has_input_event()) {
            sent.push_back("move " + std::to_string(static_cast<int>(x_of(msg))));
        } else if (msg.has_select_monitor()) {
            sent.push_back("monitor " + std::to_string(msg.select_monitor().index()));
        }
    }
    EXPECT_EQ(offers, kOffers);
    std::vector<std::string> expected;
    for (int k = 0; k < newest_move - 1; ++k) expected.push_back("move " + std::to_string(k));
    for (const std::string& e :
         {"move " + std::to_string(newest_move), std::string("press"),
          "move " + std::to_string(behind_press + 1), std::string("release"), std::string("monitor 77"),
          "move " + std::to_string(static_cast<int>(kMarker))})
        expected.push_back(e);
    EXPECT_EQ(sent, expected);

    const auto bye = s.device->dispatch("session_disconnect", json{{"session", s.session}}.dump());
    EXPECT_TRUE(bye.resolved) << bye;
    EXPECT_TRUE(eventually(
        [&] {
            const auto listed = s.device->dispatch("sessions_list", "{}");
            return listed.resolved && listed.json == "[]";
        },
        10s));
}

}  // namespace
}  // namespace kestavon::desktop
