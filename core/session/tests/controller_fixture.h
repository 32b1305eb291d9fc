#pragma once
// Controller sessions against the scripted controlled peer over real QUIC on
// loopback: scripts for the usual openings, and the opening itself.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "net/connect/peer_connection.h"
#include "net/quic/endpoint.h"
#include "protocol/decode.h"
#include "protocol/version.h"
#include "runtime/channel.h"
#include "session/controller_session.h"
#include "session/session_json.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"
#include "support/session/scripted_controlled_peer.h"

namespace kestavon::session::testing {

using namespace std::chrono_literals;
using testsupport::PeerReply;
using testsupport::ReceivedControl;
using testsupport::ScriptedControlledPeer;
using testsupport::ScriptStep;

inline constexpr std::int32_t kPassword = protocol::AUTH_METHOD_PASSWORD;
inline constexpr std::int32_t kApproval = protocol::AUTH_METHOD_APPROVAL;

inline protocol::ControlMessage hello_ack(std::vector<std::int32_t> methods,
                                          std::optional<std::pair<std::uint32_t, std::uint32_t>> version =
                                              std::pair<std::uint32_t, std::uint32_t>{1, 0}) {
    protocol::ControlMessage m;
    auto* ack = m.mutable_hello_ack();
    if (version) {
        ack->mutable_protocol_version()->set_major(version->first);
        ack->mutable_protocol_version()->set_minor(version->second);
    }
    ack->add_capabilities("h264");
    for (auto method : methods) ack->add_accepted_methods(method);
    return m;
}

inline protocol::MonitorInfo monitor(std::uint32_t index, const std::string& name, bool primary) {
    protocol::MonitorInfo mi;
    mi.set_index(index);
    mi.set_name(name);
    mi.set_width(1920);
    mi.set_height(1080);
    mi.set_scale(1.0f);
    mi.set_primary(primary);
    return mi;
}

inline protocol::ControlMessage granted(std::optional<protocol::Permissions> permissions = std::nullopt) {
    protocol::ControlMessage m;
    auto* g = m.mutable_auth_result()->mutable_granted();
    if (permissions) *g->mutable_permissions() = *permissions;
    *g->add_monitors() = monitor(0, "LEFT", false);
    *g->add_monitors() = monitor(1, "RIGHT", true);
    g->set_resume_token("never read");
    return m;
}

inline protocol::ControlMessage auth_failure(std::int32_t code, const std::string& detail) {
    protocol::ControlMessage m;
    auto* e = m.mutable_auth_result()->mutable_error();
    e->set_code(static_cast<protocol::ErrorCode>(code));
    e->set_detail(detail);
    return m;
}

inline protocol::ControlMessage bye(std::int32_t reason, const std::string& detail) {
    protocol::ControlMessage m;
    m.mutable_bye()->set_reason(reason);
    m.mutable_bye()->set_detail(detail);
    return m;
}

// HelloAck with approval, then Granted for the approval request.
inline std::vector<ScriptStep> approval_script(protocol::ControlMessage answer = granted()) {
    return {{true, {PeerReply::hello_ack(hello_ack({kApproval}))}},
            {true, {PeerReply::send(std::move(answer))}}};
}

// HelloAck with the password method, the SPAKE2 reply, then Granted proving
// the password (or AuthFailed when the controller's proof did not verify).
inline std::vector<ScriptStep> password_script(protocol::ControlMessage answer = granted()) {
    return {{true, {PeerReply::hello_ack(hello_ack({kPassword, kApproval}))}},
            {true, {PeerReply::pake_reply()}},
            {true, {PeerReply::confirmed_grant(std::move(answer))}}};
}

inline ScriptedControlledPeer::Config peer_config(std::vector<ScriptStep> script, std::string password = "") {
    ScriptedControlledPeer::Config c;
    c.script = std::move(script);
    c.password = std::move(password);
    return c;
}

inline protocol::DeviceInfo own_device() {
    return protocol::own_device_info(std::uint64_t{123456782}, "Steuerplatz");
}

// A controller endpoint and a connection to a scripted peer.
struct Link {
    identity::DeviceKey key = identity::DeviceKey::generate();
    std::shared_ptr<ScriptedControlledPeer> peer;
    std::shared_ptr<net::DeviceEndpoint> endpoint;
    std::optional<net::PeerConnection> connection;
};

inline asio::awaitable<Link> connect_to(ScriptedControlledPeer::Config config) {
    const auto ex = co_await asio::this_coro::executor;
    Link link;
    auto peer = ScriptedControlledPeer::start(ex, std::move(config));
    if (!peer.ok()) throw std::runtime_error(peer.error().message());
    link.peer = std::move(*peer);
    asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    net::Timings transport;
    transport.close_grace = 300ms;  // the scripted peer never closes first
    auto endpoint = net::make_endpoint(std::move(socket), link.key, transport);
    if (!endpoint.ok()) throw std::runtime_error(endpoint.error().message());
    link.endpoint = std::move(*endpoint);
    auto dialled = co_await net::dial(link.endpoint, link.peer->address(), link.peer->public_key());
    if (!dialled.ok()) throw std::runtime_error(dialled.error().message());
    link.connection.emplace(std::move(*dialled));
    co_return link;
}

// A session opened (or refused) against a scripted peer.
struct Opening {
    Link link;
    rt::Receiver<SessionEvent> events;
    rt::Result<ControllerHandle, SessionError> result;
};

inline asio::awaitable<Opening> open_against(ScriptedControlledPeer::Config config,
                                             std::optional<std::string> password, Timings timings,
                                             std::size_t event_capacity) {
    Link link = co_await connect_to(std::move(config));
    auto [tx, rx] = rt::channel<SessionEvent>(event_capacity);
    auto result = co_await open_controller_session(*link.connection, link.key.public_key(), own_device(),
                                                   std::move(password), std::move(tx), timings);
    Opening o{std::move(link), std::move(rx), std::move(result)};
    co_return o;
}

// The events queued so far, as the user interface receives them.
inline std::vector<std::string> queued_events(rt::Receiver<SessionEvent>& events) {
    std::vector<std::string> out;
    for (;;) {
        auto e = events.try_receive();
        if (!e.ok()) return out;
        out.push_back(to_json_text(*e));
    }
}

// The next event, or "" after `limit`.
inline asio::awaitable<std::string> next_event(rt::Receiver<SessionEvent>& events,
                                               std::chrono::milliseconds limit) {
    auto got = co_await rt::with_timeout(limit, events.receive());
    if (!got.ok() || !*got) co_return std::string();
    co_return to_json_text(**got);
}

// Ends a session and waits until its tasks have: the loop has released the
// event channel (after its final close) and the reception the frame channel.
// A test that let the runtime stop first would leave waits parked on those
// channels. Pass no events when the test gave its receiver away.
inline asio::awaitable<void> end_session(ControllerHandle& handle, rt::Receiver<SessionEvent>* events) {
    handle.stop.request();
    for (bool open = events != nullptr; open;) {
        auto e = co_await rt::with_timeout(5s, events->receive());
        open = e.ok() && e->has_value();
    }
    for (bool open = true; open;) {
        auto f = co_await rt::with_timeout(5s, handle.frames.receive());
        open = f.ok() && f->has_value();
    }
}

inline asio::awaitable<void> end_session(Opening& o) {
    if (o.result.ok()) co_await end_session(*o.result, &o.events);
}

inline Timings quick_timings() {
    Timings t;
    // The opening's limits: ample where a test runs on the steady clock (a
    // loaded machine may stall for a while), and a millisecond apart, so a
    // test on a virtual clock tells by its limit which wait the opening has
    // reached.
    t.hello_ack = 10'000ms;
    t.pake_reply = 10'001ms;
    t.granted = 10'002ms;
    t.peer_approval = 10'003ms;
    t.bye_wait = 200ms;
    return t;
}

}  // namespace kestavon::session::testing
