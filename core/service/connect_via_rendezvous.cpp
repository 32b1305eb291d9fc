#include "service/connect_via_rendezvous.h"

#include <algorithm>
#include <optional>

#include "net/connect/punch.h"
#include "net/connect/relay_client.h"
#include "runtime/coroutine_frame_warning.h"
#include "runtime/logging.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/core_state.h"
#include "service/error_codes.h"
#include "service/log_target.h"
#include "service/punch_time.h"
#include "service/registration.h"
#include "service/session_opening.h"

namespace kestavon::core {

asio::awaitable<void> forget_probe_key(Core core, identity::PublicKey key) {
    co_await rt::sleep_for(core->timings().probe_key_hold);
    core->probe_keys.erase(key);
}

namespace {

// The peer's key among the probe keys from the moment its offer is in hand:
// the peer dials at the punch instant by its own clock, which may run ahead
// of ours, so its first dials can arrive while this side still waits for
// that instant. The key is let go probe_key_hold after the hold ends, also
// when the connect is aborted during its wait or race.
class ProbeKeyHold {
public:
    ProbeKeyHold(Core core, const identity::PublicKey& key) : core_(std::move(core)), key_(key) {
        core_->probe_keys.insert(key_);
    }
    ProbeKeyHold(const ProbeKeyHold&) = delete;
    ProbeKeyHold& operator=(const ProbeKeyHold&) = delete;
    ~ProbeKeyHold() {
        core_->tasks.keep(rt::spawn(
            core_->executor, [holder = core_, k = key_] { return forget_probe_key(holder, k); },
            "forget_probe_key"));
    }

private:
    Core core_;
    identity::PublicKey key_;
};

}  // namespace

asio::awaitable<rt::Result<protocol::PeerOffer, UiError>> request_offer(Core core, std::uint64_t target) {
    auto offer = co_await core->rendezvous_client->request_connection(target);
    if (!offer) co_return rt::err(error_code_from_network(offer.error()));
    const auto key = offered_key(*offer);
    if (!key) co_return rt::err(ui_error("rendezvous", "Angebot ohne Schlüssel"));
    remember_vouched_key(core, target, *key, KeySource::Offer);
    co_return std::move(*offer);
}

asio::awaitable<rt::Result<session::ControllerHandle, UiError>> connect_via_rendezvous(
    Core core, std::uint64_t target, std::optional<std::string> password,
    rt::Sender<session::SessionEvent> events, SessionSummary& summary) {
    auto offer = co_await request_offer(core, target);
    if (!offer) co_return rt::err(std::move(offer).error());
    co_return co_await connect_by_offer(std::move(core), target, std::move(*offer), std::move(password),
                                        std::move(events), summary);
}

asio::awaitable<rt::Result<session::ControllerHandle, UiError>> connect_by_offer(
    Core core, std::uint64_t target, protocol::PeerOffer offer_value, std::optional<std::string> password,
    rt::Sender<session::SessionEvent> events, SessionSummary& summary) {
    const auto& timings = core->timings();
    const protocol::PeerOffer* offer = &offer_value;
    const auto key = offered_key(*offer);
    if (!key) co_return rt::err(ui_error("rendezvous", "Angebot ohne Schlüssel"));
    summary.peer_name = offer->has_peer() ? offer->peer().name() : std::string();
    summary.peer_confirmed = true;  // the server ties the ID to the key it registered with
    // From here the peer's own dials towards this device are probes: its punch
    // responder opens its NAT with them, and only this side's dial counts.
    std::optional<ProbeKeyHold> probe_hold(std::in_place, core, *key);

    co_await emit_state(events, session::state::Punching{});
    std::optional<std::uint64_t> punch_at;
    if (offer->has_punch_at()) punch_at = offer->punch_at().unix_millis();
    co_await sleep_until_unix_ms(punch_at, timings.punch_ahead_limit);
    // The server forwards what the peer announced: the same bound as on the
    // peer's side applies to what this device dials.
    auto candidates = offer_candidates(*offer, core->endpoint->local_address(), timings.offer_candidates);

    auto connection =
        co_await net::race_candidates(std::move(candidates), timings.net.punch_race, core->endpoint, *key);
    probe_hold.reset();

    if (!connection) {
        if (!offer->has_relay()) co_return rt::err(error_code_from_network(net::NetError::no_path()));
        co_await emit_state(events, session::state::Relaying{});
        auto relayed =
            co_await net::connect_via_relay(core->endpoint->device_key(), offer->relay(), *key, timings.net);
        if (!relayed) {
            rt::logger(kCoreLog)->warn("Relay-Pfad fehlgeschlagen error={}", relayed.error().message());
            co_return rt::err(error_code_from_network(net::NetError::no_path()));
        }
        connection = std::move(*relayed);
    }
    summary.path = session::connection_path_of(connection->path);
    auto opened = co_await open_session(core, std::move(*connection), std::move(password), std::move(events));
    // One of the owner's own devices from now on: offers do not push it out.
    if (opened) remember_vouched_key(core, target, *key, KeySource::Session);
    co_return opened;
}

}  // namespace kestavon::core
