#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <map>

#include "net/tls/tls_config.h"
#include "protocol/version.h"
#include "support/general/run.h"
#include "support/net/quic_test_bed.h"
#include "support/session/scripted_controller.h"
#include "two_devices.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using testing::Answer;
using testing::eventually;
using testing::TwoDevices;

// A's connect to B, answered on B by `respond` (the arguments after
// requestId); the answer of the connect.
Answer connect_with_approval(TwoDevices& t, const std::string& b_id, const std::string& respond,
                             std::string* request_payload = nullptr) {
    auto connecting = std::async(std::launch::async, [&] {
        return t.a->dispatch("session_connect", json{{"target", b_id}}.dump(), 30s);
    });
    const auto request = t.b->shell->wait_for_emit("core://access-request", 20s);
    EXPECT_TRUE(request) << "B was not asked";
    if (!request) return connecting.get();
    if (request_payload) *request_payload = *request;
    const auto id = json::parse(*request)["request_id"].get<std::uint64_t>();
    const auto answer = t.b->dispatch("access_respond", "{\"requestId\":" + std::to_string(id) + "," + respond + "}");
    EXPECT_TRUE(answer.resolved) << answer;
    return connecting.get();
}

std::vector<json> sessions_of(testing::Device& d) {
    const auto a = d.dispatch("sessions_list", "{}");
    EXPECT_TRUE(a.resolved) << a;
    return json::parse(a.json).get<std::vector<json>>();
}

TEST(TwoDevices, ApprovedSessionFromConnectToDisconnectThroughTheCommands) {
    TwoDevices t;
    const std::string b_id = t.b->register_id();
    ASSERT_EQ(b_id.size(), 9u);

    std::string request;
    const auto connected = connect_with_approval(t, b_id, R"("accept":true)", &request);
    ASSERT_TRUE(connected.resolved) << connected;
    const auto session = json::parse(connected.json).get<std::uint64_t>();
    const auto r = json::parse(request);
    EXPECT_EQ(r["peer_name"], "Gerät-A");
    EXPECT_EQ(r["path"].get<std::string>().empty(), false);
    // B's main window was brought to the front for the request.
    ASSERT_TRUE(t.b->shell->wait_for_window_ops(3, 5s));
    const auto ops = t.b->shell->window_ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[0].op + ops[1].op + ops[2].op, "showunminimizefocus");
    EXPECT_TRUE(t.b->shell->wait_for_emit("core://access-request-closed", 5s));

    // Both lists show the session, each from its side.
    const auto on_a = sessions_of(*t.a);
    ASSERT_EQ(on_a.size(), 1u);
    EXPECT_EQ(on_a[0]["id"], session);
    EXPECT_EQ(on_a[0]["role"], "controller");
    EXPECT_EQ(on_a[0]["peer_name"], "Gerät-B");
    EXPECT_EQ(on_a[0]["peer_id"], std::stoull(b_id));
    std::vector<json> on_b;
    ASSERT_TRUE(eventually([&] {
        on_b = sessions_of(*t.b);
        return on_b.size() == 1;
    }));
    EXPECT_EQ(on_b[0]["role"], "controlled");
    const auto b_session = on_b[0]["id"].get<std::uint64_t>();

    // What the window learns: the fake backend's one monitor and the grant.
    const auto info = t.a->dispatch("session_info", "{\"session\":" + std::to_string(session) + "}");
    ASSERT_TRUE(info.resolved) << info;
    const auto i = json::parse(info.json);
    EXPECT_EQ(i["summary"], on_a[0]);
    EXPECT_EQ(i["monitors"], json::parse(R"([{"index":0,"name":"FAKE-1","width":1920,"height":1080,"primary":true}])"));
    EXPECT_EQ(i["permissions"], json::parse(R"({"remote_control":true,"view_only":false,"clipboard":false,)"
                                            R"("file_transfer":false,"audio":false,"restart":false,"shutdown":false})"));
    const auto b_info = t.b->dispatch("session_info", "{\"session\":" + std::to_string(b_session) + "}");
    ASSERT_TRUE(b_info.resolved) << b_info;
    EXPECT_EQ(json::parse(b_info.json)["monitors"], json::array());
    EXPECT_EQ(json::parse(b_info.json)["permissions"], nullptr);

    // Frames reach the window's channel whole, each once; the channel is handed
    // out once. Each frame travels on a stream of its own and is passed on as
    // its stream completes, so two frames may swap places on the way.
    auto channel = t.a->shell->add_frame_channel("tok-1");
    t.a->shell->add_frame_channel("tok-2");
    const std::string frames_args = "{\"session\":" + std::to_string(session) + ",\"channel\":";
    const auto frames = t.a->dispatch("session_frames", frames_args + "\"tok-1\"}");
    ASSERT_TRUE(frames.resolved) << frames;
    EXPECT_EQ(frames.json, "null");
    for (std::uint8_t fill = 1; fill <= 4; ++fill) t.b->backend->push_picture(fill);
    ASSERT_TRUE(channel->wait_for_packets(2, 10s));
    const auto packets = channel->packets();
    std::map<std::uint64_t, bool> keyframe_by_sequence;
    for (const auto& packet : packets) {
        ASSERT_GE(packet.size(), 25u);
        std::uint64_t sequence = 0;
        std::memcpy(&sequence, packet.data() + 1, 8);
        EXPECT_TRUE(keyframe_by_sequence.emplace(sequence, (packet[0] & 1) == 1).second) << "twice: " << sequence;
        std::uint32_t width = 0;
        std::memcpy(&width, packet.data() + 9, 4);
        EXPECT_EQ(width, 1920u);
    }
    EXPECT_TRUE(keyframe_by_sequence.begin()->second) << "the first frame is a keyframe";
    const auto second = t.a->dispatch("session_frames", frames_args + "\"tok-2\"}");
    EXPECT_FALSE(second.resolved);
    EXPECT_EQ(second.json,
              R"x({"code":"no_session","message":"Session hat keinen Frame-Kanal (bereits abgeholt oder beendet)"})x");

    // A burst of input, sent without waiting, arrives on B in order with the
    // button mapped.
    constexpr int kMoves = 200;
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    const auto counted = [&](bool ok, std::string) {
        if (!ok) ++refused;
        ++answered;
    };
    const std::string input_args = "{\"session\":" + std::to_string(session) + ",\"event\":";
    for (int k = 0; k < kMoves; ++k) {
        const float x = static_cast<float>(k + 1) / (kMoves + 1);
        t.a->send("session_input", input_args + json{{"type", "mouse_move"}, {"x", x}, {"y", 0.5}}.dump() + "}",
                  counted);
    }
    t.a->send("session_input", input_args + R"({"type":"mouse_button","button":2,"pressed":true,"x":0.5,"y":0.5}})",
              counted);
    t.a->send("session_input", input_args + R"({"type":"mouse_button","button":2,"pressed":false,"x":0.5,"y":0.5}})",
              counted);
    ASSERT_TRUE(eventually([&] { return answered == kMoves + 2; }, 20s));
    EXPECT_EQ(refused, 0);
    std::vector<testsupport::InjectCall> injected;
    ASSERT_TRUE(eventually([&] {
        injected = t.b->backend->injections();
        return injected.size() >= kMoves + 2;
    }, 10s));
    float last_x = 0;
    for (int k = 0; k < kMoves; ++k) {
        const auto* move = std::get_if<remote::MouseMove>(&injected[k].event);
        ASSERT_NE(move, nullptr) << k;
        EXPECT_GT(move->x, last_x) << "out of order at " << k;
        last_x = move->x;
    }
    const auto* press = std::get_if<remote::MouseButton>(&injected[kMoves].event);
    const auto* release = std::get_if<remote::MouseButton>(&injected[kMoves + 1].event);
    ASSERT_TRUE(press && release);
    EXPECT_EQ(press->button, 2u) << "the browser's secondary button is the right button";
    EXPECT_TRUE(press->pressed);
    EXPECT_FALSE(release->pressed);

    // A call's ring reaches B's page as the session's event.
    const auto ring = t.a->dispatch("session_command", "{\"session\":" + std::to_string(session) +
                                                           R"(,"command":{"type":"call","signal":{"type":"ring"}}})");
    ASSERT_TRUE(ring.resolved) << ring;
    const auto b_event = "session://" + std::to_string(b_session);
    ASSERT_TRUE(t.b->shell->wait_for_emits(
        [&](const auto& emits) {
            const auto ring_event = std::find_if(emits.begin(), emits.end(), [&](const auto& e) {
                return e.event == b_event && e.payload == R"({"kind":"call_signal","signal":{"type":"ring"}})";
            });
            return ring_event != emits.end() && std::next(ring_event) != emits.end();
        },
        10s));
    // The per-session event comes right before its core event. The last one
    // seen may still have its core event on the way. Emits of other kinds
    // (the access request, from another thread) may come between the two.
    auto emits = t.b->shell->emits();
    std::erase_if(emits, [&](const auto& e) { return e.event != b_event && e.event != "core://event"; });
    for (std::size_t k = 0; k + 1 < emits.size(); ++k) {
        if (emits[k].event != b_event) continue;
        EXPECT_EQ(emits[k + 1].event, "core://event");
        EXPECT_NE(emits[k + 1].payload.find(emits[k].payload), std::string::npos);
    }

    // Disconnecting closes A's window and ends both ends with their reasons.
    ASSERT_TRUE(t.a->dispatch("session_open_window", "{\"session\":" + std::to_string(session) + R"(,"title":"B"})")
                    .resolved);
    const auto bye = t.a->dispatch("session_disconnect", "{\"session\":" + std::to_string(session) + "}");
    ASSERT_TRUE(bye.resolved) << bye;
    EXPECT_FALSE(t.a->shell->has_window("session-" + std::to_string(session)));
    const auto closed_with = [](testing::Device& d, std::uint64_t id, const std::string& reason) {
        const auto name = "session://" + std::to_string(id);
        return d.shell->wait_for_emits(
            [&](const auto& emits) {
                return std::any_of(emits.begin(), emits.end(), [&](const auto& e) {
                    return e.event == name && e.payload.find("\"kind\":\"closed\",\"reason\":\"" + reason + "\"") !=
                                                  std::string::npos;
                });
            },
            10s);
    };
    EXPECT_TRUE(closed_with(*t.a, session, "local_request"));
    EXPECT_TRUE(closed_with(*t.b, b_session, "peer_request"));
    EXPECT_TRUE(sessions_of(*t.a).empty());
    EXPECT_TRUE(eventually([&] { return sessions_of(*t.b).empty(); }));
}

// What the lists and a late session window read: B lists a request its
// owner has not answered as opening, not as controlled; once granted both
// sides list it active; after B's owner ends it, A's entry (kept until A
// disconnects it) says that it ended and why.
TEST(TwoDevices, TheListsTellAWaitingRequestARunningSessionAndAnEndedOneApart) {
    TwoDevices t;
    const std::string b_id = t.b->register_id();
    auto connecting = std::async(std::launch::async, [&] {
        return t.a->dispatch("session_connect", json{{"target", b_id}}.dump(), 30s);
    });
    const auto request = t.b->shell->wait_for_emit("core://access-request", 20s);
    ASSERT_TRUE(request) << "B was not asked";
    // A's other paths may have reached B as well and wait beside it until A
    // drops them: none of them reads as controlled.
    const auto waiting = sessions_of(*t.b);
    ASSERT_FALSE(waiting.empty());
    for (const auto& entry : waiting) {
        EXPECT_EQ(entry["role"], "controlled") << entry;
        EXPECT_EQ(entry["state"], "opening") << entry;
        EXPECT_EQ(entry["end"], nullptr) << entry;
    }

    const auto id = json::parse(*request)["request_id"].get<std::uint64_t>();
    ASSERT_TRUE(t.b->dispatch("access_respond", "{\"requestId\":" + std::to_string(id) + ",\"accept\":true}")
                    .resolved);
    const auto connected = connecting.get();
    ASSERT_TRUE(connected.resolved) << connected;
    const auto session = json::parse(connected.json).get<std::uint64_t>();
    const auto on_a = sessions_of(*t.a);
    ASSERT_EQ(on_a.size(), 1u);
    EXPECT_EQ(on_a[0]["state"], "active");
    std::uint64_t b_session = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const auto on_b = sessions_of(*t.b);
            if (on_b.size() != 1 || on_b[0]["state"] != "active") return false;
            b_session = on_b[0]["id"].get<std::uint64_t>();
            return true;
        },
        20s));

    ASSERT_TRUE(
        t.b->dispatch("session_disconnect", "{\"session\":" + std::to_string(b_session) + "}").resolved);
    const auto a_event = "session://" + std::to_string(session);
    ASSERT_TRUE(t.a->shell->wait_for_emits(
        [&](const auto& emits) {
            return std::any_of(emits.begin(), emits.end(), [&](const auto& e) {
                return e.event == a_event && e.payload.find("\"kind\":\"closed\"") != std::string::npos;
            });
        },
        10s));
    const auto info = t.a->dispatch("session_info", "{\"session\":" + std::to_string(session) + "}");
    ASSERT_TRUE(info.resolved) << info;
    const auto summary = json::parse(info.json)["summary"];
    EXPECT_EQ(summary["state"], "ended");
    EXPECT_EQ(summary["end"]["reason"], "peer_request") << summary;
    EXPECT_TRUE(summary["end"]["detail"].is_string()) << summary;
    EXPECT_EQ(sessions_of(*t.a)[0], summary);
    ASSERT_TRUE(
        t.a->dispatch("session_disconnect", "{\"session\":" + std::to_string(session) + "}").resolved);
    EXPECT_TRUE(sessions_of(*t.a).empty());
}

TEST(TwoDevices, AnUnansweredRequestIsWithdrawnWhenTheCoreStopsWaiting) {
    auto timings = testing::fast_core_timings();
    timings.session.owner_decision = 400ms;
    TwoDevices t(timings);
    const std::string b_id = t.b->register_id();
    auto connecting = std::async(std::launch::async, [&] {
        return t.a->dispatch("session_connect", json{{"target", b_id}}.dump(), 30s);
    });
    const auto request = t.b->shell->wait_for_emit("core://access-request", 20s);
    ASSERT_TRUE(request);
    const auto id = json::parse(*request)["request_id"].get<std::uint64_t>();
    const auto closed = t.b->shell->wait_for_emit("core://access-request-closed", 10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, std::to_string(id));
    const auto refused = connecting.get();
    EXPECT_FALSE(refused.resolved) << refused;
    EXPECT_NE(refused.json.find("\"code\":"), std::string::npos) << refused;
    EXPECT_EQ(t.b->state()->pending_access.size(), 0u);
    EXPECT_EQ(t.b->shell->emits_named("core://access-request-closed").size(), 1u);
    EXPECT_EQ(t.b->dispatch("access_respond", "{\"requestId\":" + std::to_string(id) + ",\"accept\":true}").json,
              R"({"code":"no_request","message":"Anfrage ist nicht mehr offen"})");
}

// A controller that connects again while its first request waits: B shows
// the newer request and withdraws the older, whose connect ends as one that
// found no place (not as the owner's refusal); the newer one is answered
// like any other.
TEST(TwoDevices, ARetryWhileTheFirstRequestWaitsReplacesIt) {
    TwoDevices t;
    const std::string b_id = t.b->register_id();
    auto first = std::async(std::launch::async, [&] {
        return t.a->dispatch("session_connect", json{{"target", b_id}}.dump(), 30s);
    });
    const auto first_request = t.b->shell->wait_for_emit("core://access-request", 20s);
    ASSERT_TRUE(first_request);
    const auto first_id = json::parse(*first_request)["request_id"].get<std::uint64_t>();

    auto second = std::async(std::launch::async, [&] {
        return t.a->dispatch("session_connect", json{{"target", b_id}}.dump(), 30s);
    });
    ASSERT_TRUE(t.b->shell->wait_for_emits(
        [](const auto& emits) {
            return std::count_if(emits.begin(), emits.end(),
                                 [](const auto& e) { return e.event == "core://access-request"; }) == 2;
        },
        20s));
    const auto requests = t.b->shell->emits_named("core://access-request");
    const auto second_id = json::parse(requests.back().payload)["request_id"].get<std::uint64_t>();
    ASSERT_NE(second_id, first_id);
    const auto withdrawn = first.get();
    EXPECT_FALSE(withdrawn.resolved) << withdrawn;
    // Not the owner's refusal: the request found no place.
    EXPECT_EQ(json::parse(withdrawn.json)["code"], "rate_limited") << withdrawn;
    EXPECT_TRUE(eventually([&] {
        const auto closed = t.b->shell->emits_named("core://access-request-closed");
        return std::count_if(closed.begin(), closed.end(),
                             [&](const auto& e) { return e.payload == std::to_string(first_id); }) == 1;
    }));

    const auto answer =
        t.b->dispatch("access_respond", "{\"requestId\":" + std::to_string(second_id) + ",\"accept\":true}");
    EXPECT_TRUE(answer.resolved) << answer;
    const auto granted = second.get();
    EXPECT_TRUE(granted.resolved) << granted;
    EXPECT_EQ(t.b->state()->pending_access.size(), 0u);
    const auto bye = t.a->dispatch("session_disconnect", "{\"session\":" + granted.json + "}");
    EXPECT_TRUE(bye.resolved) << bye;
    EXPECT_TRUE(eventually([&] { return sessions_of(*t.b).empty(); }, 10s));
}

// A stranger of the test's own that asks B's owner for approval and then
// waits: a bare endpoint on an address of its own, dialling B's core.
struct ApprovalHolder {
    identity::DeviceKey key = identity::DeviceKey::generate();
    std::shared_ptr<net::DeviceEndpoint> endpoint;
    std::optional<testsupport::ScriptedController> controller;

    ApprovalHolder(rt::Runtime& runtime, const std::string& address, unsigned short port) {
        asio::ip::udp::socket socket(runtime.io_context(), {asio::ip::make_address(address), 0});
        endpoint = net::make_endpoint(std::move(socket), key, {}).value();
        const std::string alpn(net::KESTAVON_ALPN);
        auto tls = net::client_tls_config(key, net::PeerPin::any_ed25519(),
                                          {reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()})
                       .value();
        auto conn = testsupport::run(
            runtime, testsupport::dial_with(endpoint, {asio::ip::make_address("127.0.0.1"), port}, tls), 10s);
        EXPECT_TRUE(conn) << conn.error().message();
        if (!conn) return;
        controller.emplace(std::move(*conn), key.public_key());
        testsupport::run(runtime, [this]() -> asio::awaitable<void> {
            co_await controller->greet(protocol::own_device_info(std::nullopt, "Fremder"));
            (void)co_await controller->send(testsupport::approval_request());
        });
    }
    ~ApprovalHolder() {
        if (controller) controller->connection().connection->close(0, "");
        endpoint->close(0, "");
    }
    // The error code B answered with, 0 for none within `limit`.
    std::int32_t answer_code(rt::Runtime& runtime, std::chrono::milliseconds limit) {
        auto m = testsupport::run(runtime, controller->receive(limit), limit + 5s);
        return m && m->has_auth_result() && m->auth_result().has_error() ? m->auth_result().error().code()
                                                                         : 0;
    }
};

std::size_t requests_shown(testing::Device& d) {
    return d.shell->emits_named("core://access-request").size();
}

// Strangers holding every open approval request on B: A, let in before, is
// shown and its request stays open however many strangers follow; a newcomer
// is shown too. Each stranger that makes room is told it found none (error
// 9, "zu viele offene Anfragen"), never that the owner declined.
TEST(TwoDevices, StrangersHoldingEveryRequestKeepNeitherAKnownDeviceNorANewcomerOut) {
    const std::vector<int> counts = {3, 30};
    for (const int strangers : counts) {
        SCOPED_TRACE(strangers);
        TwoDevices t;
        const std::string b_id = t.b->register_id();
        const auto first = connect_with_approval(t, b_id, R"("accept":true)");
        ASSERT_TRUE(first.resolved) << first;
        ASSERT_TRUE(t.a->dispatch("session_disconnect", "{\"session\":" + first.json + "}").resolved);
        ASSERT_TRUE(eventually([&] { return sessions_of(*t.b).empty(); }, 10s));
        const auto status = json::parse(t.b->dispatch("core_status", "{}").json);
        const auto local = status["local_addr"].get<std::string>();
        const auto port = static_cast<unsigned short>(std::stoi(local.substr(local.rfind(':') + 1)));

        // One by one, each from an address of its own, so that they enter in
        // this order and no cap per address applies.
        std::vector<std::unique_ptr<ApprovalHolder>> held;
        auto one_more = [&] {
            const auto before = requests_shown(*t.b);
            held.push_back(std::make_unique<ApprovalHolder>(
                t.runtime, "127.0.1." + std::to_string(held.size() + 1), port));
            return eventually([&] { return requests_shown(*t.b) == before + 1; }, 10s);
        };
        for (int i = 0; i < strangers; ++i) ASSERT_TRUE(one_more()) << i;
        for (int i = 0; i + 3 < strangers; ++i) EXPECT_EQ(held[i]->answer_code(t.runtime, 5s), 9) << i;
        ASSERT_EQ(t.b->state()->pending_access.size(),
                  std::min<std::size_t>(strangers, PendingAccess::kStrangers));

        // A asks again: shown at once, and open through more strangers.
        const auto before = requests_shown(*t.b);
        auto known = std::async(std::launch::async, [&] {
            return t.a->dispatch("session_connect", json{{"target", b_id}}.dump(), 40s);
        });
        ASSERT_TRUE(eventually([&] { return requests_shown(*t.b) == before + 1; }, 20s));
        const auto request = json::parse(t.b->shell->emits_named("core://access-request").back().payload);
        EXPECT_TRUE(request["peer_confirmed"].get<bool>()) << request;
        const auto known_id = request["request_id"].get<std::uint64_t>();
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(one_more()) << "newcomer " << i;
        EXPECT_EQ(held[strangers - 3]->answer_code(t.runtime, 5s), 9) << "the oldest stranger made room";
        EXPECT_EQ(t.b->state()->pending_access.size(), PendingAccess::kStrangers + 1);
        EXPECT_TRUE(t.b->state()->pending_access.contains(known_id));

        const auto answer = t.b->dispatch("access_respond",
                                          "{\"requestId\":" + std::to_string(known_id) + ",\"accept\":true}");
        EXPECT_TRUE(answer.resolved) << answer;
        const auto granted = known.get();
        EXPECT_TRUE(granted.resolved) << granted;
        if (granted.resolved) {
            EXPECT_TRUE(t.a->dispatch("session_disconnect", "{\"session\":" + granted.json + "}").resolved);
        }
        EXPECT_LE(t.b->state()->pending_access.size(), PendingAccess::kStrangers);
        // The strangers still waiting go away: their requests leave the
        // owner's screen with them, long before the owner's time to decide.
        const auto closed_before = t.b->shell->emits_named("core://access-request-closed").size();
        const auto still_waiting = t.b->state()->pending_access.size();
        held.clear();
        EXPECT_TRUE(eventually([&] { return t.b->state()->pending_access.size() == 0; }, 20s))
            << t.b->state()->pending_access.size() << " requests still wait";
        EXPECT_EQ(t.b->shell->emits_named("core://access-request-closed").size(), closed_before + still_waiting);
        // And every session has ended: one still running when the runtime
        // stops is parked on its own core's stop signal and is never freed.
        EXPECT_TRUE(eventually([&] { return sessions_of(*t.b).empty(); }, 20s)) << sessions_of(*t.b).size();
    }
}

TEST(TwoDevices, ARefusedRequestEndsTheConnectWithTheUsersRefusal) {
    TwoDevices t;
    const std::string b_id = t.b->register_id();
    const auto refused = connect_with_approval(t, b_id, R"("accept":false)");
    ASSERT_FALSE(refused.resolved);
    EXPECT_EQ(json::parse(refused.json)["code"], "rejected_by_user") << refused;
    EXPECT_TRUE(sessions_of(*t.a).empty());
}

TEST(TwoDevices, ClosingTheSessionWindowEndsItsSession) {
    TwoDevices t;
    const std::string b_id = t.b->register_id();
    const auto connected = connect_with_approval(t, b_id, R"("accept":true)");
    ASSERT_TRUE(connected.resolved) << connected;
    const auto session = json::parse(connected.json).get<std::uint64_t>();
    const auto label = "session-" + std::to_string(session);
    ASSERT_TRUE(t.a->dispatch("session_open_window", "{\"session\":" + std::to_string(session) + R"(,"title":"B"})")
                    .resolved);
    EXPECT_FALSE(t.a->app->on_close_requested(label)) << "the window closes as usual";
    EXPECT_TRUE(eventually([&] { return sessions_of(*t.a).empty(); }, 10s));
    EXPECT_TRUE(eventually([&] { return sessions_of(*t.b).empty(); }, 10s));
    // A label that names no session disconnects nothing.
    EXPECT_FALSE(t.a->app->on_close_requested("session-x"));
}

TEST(TwoDevices, AfterASettingsSaveTheNewCoreAsksTheOwner) {
    TwoDevices t;
    const std::string b_id = t.b->register_id();
    const auto settings = t.b->dispatch("settings_get", "{}");
    ASSERT_TRUE(settings.resolved);
    ASSERT_TRUE(t.b->dispatch("settings_save", "{\"settings\":" + settings.json + "}").resolved);
    EXPECT_EQ(t.b->running_cores(), 1u);
    EXPECT_EQ(t.b->register_id(), b_id) << "the identity survives the restart";
    const auto connected = connect_with_approval(t, b_id, R"("accept":true)");
    ASSERT_TRUE(connected.resolved) << connected;
    // Ended before the devices go, as a user would: a session still running
    // when the test's runtime stops is never unwound.
    const auto bye = t.a->dispatch("session_disconnect", "{\"session\":" + connected.json + "}");
    EXPECT_TRUE(bye.resolved) << bye;
    EXPECT_TRUE(eventually([&] { return sessions_of(*t.b).empty(); }, 10s));
}

// A save on B during a session: B's old core ends the session as it shuts
// down, and its bridge still tells the page so while the new core's bridge
// runs beside it.
TEST(TwoDevices, ASaveDuringASessionStillForwardsTheOldCoresEventsUntilItCloses) {
    TwoDevices t;
    const std::string b_id = t.b->register_id();
    const auto connected = connect_with_approval(t, b_id, R"("accept":true)");
    ASSERT_TRUE(connected.resolved) << connected;
    std::vector<json> on_b;
    ASSERT_TRUE(eventually([&] {
        on_b = sessions_of(*t.b);
        return on_b.size() == 1;
    }));
    const auto b_session = on_b[0]["id"].get<std::uint64_t>();
    const auto b_event = "session://" + std::to_string(b_session);
    const auto closed = [&](const testsupport::RecordedEmit& e) {
        return e.event == b_event && e.payload.find(R"("kind":"closed")") != std::string::npos;
    };
    const auto before = t.b->shell->emits();
    ASSERT_TRUE(std::none_of(before.begin(), before.end(), closed));

    const auto settings = t.b->dispatch("settings_get", "{}");
    ASSERT_TRUE(settings.resolved);
    const auto saved = t.b->dispatch("settings_save", "{\"settings\":" + settings.json + "}");
    ASSERT_TRUE(saved.resolved) << saved;
    EXPECT_EQ(t.b->running_cores(), 1u);

    // The session's end, then the same as the core's event for the session.
    // The new core's bridge may emit between the two.
    std::string end_payload;
    ASSERT_TRUE(t.b->shell->wait_for_emits(
        [&](const auto& emits) {
            const auto end = std::find_if(emits.begin(), emits.end(), closed);
            if (end == emits.end()) return false;
            end_payload = end->payload;
            return std::any_of(std::next(end), emits.end(), [&](const auto& e) {
                const auto of_session = R"("type":"session","id":)" + std::to_string(b_session);
                return e.event == "core://event" && e.payload.find(of_session) != std::string::npos &&
                       e.payload.find(end_payload) != std::string::npos;
            });
        },
        10s))
        << "the old core's bridge stopped before the old core had closed";
    EXPECT_NE(end_payload.find(R"("reason":"local_request")"), std::string::npos) << end_payload;
    const auto after = t.b->shell->emits();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), closed), 1);
    EXPECT_TRUE(sessions_of(*t.b).empty()) << "the new core has no session of the old one";
    // A learns of the end (its entry stays until its window disconnects).
    const auto a_event = "session://" + connected.json;
    EXPECT_TRUE(t.a->shell->wait_for_emits(
        [&](const auto& emits) {
            return std::any_of(emits.begin(), emits.end(), [&](const auto& e) {
                return e.event == a_event && e.payload.find(R"("kind":"closed")") != std::string::npos;
            });
        },
        15s));
    EXPECT_EQ(t.b->register_id(), b_id);
}

}  // namespace
}  // namespace kestavon::desktop
