#include "service/connect.h"

#include <functional>
#include <memory>
#include <utility>

#include "identity/device_id.h"
#include "net/connect/punch.h"
#include "net/discovery/discovery.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/coroutine_frame_warning.h"
#include "runtime/logging.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/connect_via_rendezvous.h"
#include "service/core_event.h"
#include "service/core_state.h"
#include "service/error_codes.h"
#include "service/incoming.h"
#include "service/log_target.h"
#include "service/punch_time.h"
#include "service/registration.h"
#include "service/session_opening.h"
#include "service/session_progress.h"

namespace kestavon::core {
namespace {

UiError no_path() {
    return error_code_from_network(net::NetError::no_path());
}

// The LAN entry to dial for `target`, and whether its key is the one on
// record for that ID. An announcement proves nothing (anyone on the LAN can
// announce any ID with a key of its own): once a trusted source has vouched
// for the target's key, only an entry with that key is dialled. Without a
// key on record a configured rendezvous server is asked first, since its
// offer carries the key the ID registered with. A server that vouches for
// nothing (it does not know the target, the target is not online there, or
// it gives no answer within Timings::first_contact_server_wait) leaves the
// announcement as it would be without a server: dialled, shown unconfirmed.
// A server that vouches for another key refuses it.
struct LanEntry {
    net::LanDevice device;
    bool key_on_record = false;
    // No key on record and a server configured: the server is asked first.
    bool server_first = false;
};

asio::awaitable<std::optional<LanEntry>> lan_entry(Core core, std::uint64_t target) {
    if (!core->discovery) co_return std::nullopt;
    const auto known = core->known_peers.lookup(target);
    auto hit = co_await net::find_lan_device(core->discovery, target);
    if (!hit) co_return std::nullopt;
    if (!known) co_return LanEntry{std::move(*hit), false, core->rendezvous_client != nullptr};
    if (*known == hit->key) co_return LanEntry{std::move(*hit), true};
    if (auto genuine = core->discovery->directory().find_by_key(*known); genuine && genuine->id == target)
        co_return LanEntry{std::move(*genuine), true};
    rt::logger(kCoreLog)->warn("LAN-Eintrag mit fremdem Schlüssel übergangen target={} key={}", target,
                               hex6(hit->key));
    co_return std::nullopt;
}

asio::awaitable<rt::Result<session::ControllerHandle, UiError>> lan_route(
    Core core, LanEntry entry, std::optional<std::string> password, rt::Sender<session::SessionEvent> events,
    SessionSummary& summary) {
    const net::LanDevice& device = entry.device;
    summary.peer_name = device.name;
    summary.peer_confirmed = entry.key_on_record;
    co_await emit_state(events, session::state::Punching{});
    auto connection = co_await net::race_candidates(device.addrs, core->timings().net.punch_race,
                                                    core->endpoint, device.key);
    if (!connection) co_return rt::err(no_path());
    // Labelled by the address it runs over: an announced public address is
    // a direct path, not a LAN one.
    summary.path = session::connection_path_of(connection->path);
    auto opened = co_await open_session(core, std::move(*connection), std::move(password), std::move(events));
    // The peer proved that it knows the password with this key, or its owner
    // let this device in (a first contact without a server, where the
    // announcement was all there was): from now on it is the key of that ID.
    if (opened) remember_vouched_key(core, *summary.peer_id, device.key, KeySource::Session);
    co_return opened;
}

// What the server says of a target announced on the LAN whose key nothing
// has vouched for yet: its offer, or why there is none. Registers first when
// this device has no ID, as the rendezvous route needs one.
asio::awaitable<rt::Result<protocol::PeerOffer, UiError>> ask_server_first(Core core, std::uint64_t target) {
    if (!co_await core.device_id()) {
        auto registered = co_await ensure_registered(core);
        if (!registered) co_return rt::err(std::move(registered).error());
    }
    co_return co_await request_offer(std::move(core), target);
}

}  // namespace

asio::awaitable<rt::Result<std::uint64_t, UiError>> session_connect(Core core, std::string target,
                                                                    std::optional<std::string> password) {
    auto id = identity::parse_device_id(target);
    if (!id) co_return rt::err(ui_error("invalid_device_id", id.error().message()));
    co_return co_await connect(std::move(core), *id, std::move(password));
}

asio::awaitable<rt::Result<std::uint64_t, UiError>> connect(Core core, std::uint64_t target,
                                                            std::optional<std::string> password) {
    auto log = rt::logger(kCoreLog);
    auto lan = co_await lan_entry(core, target);
    const bool server_first = lan && lan->server_first;
    if (server_first) {
        log->info("Schlüssel des Ziels unbekannt, frage zuerst den Rendezvous-Server target={}", target);
    } else if (lan) {
        log->info("Ziel im LAN gefunden, Direktverbindung ohne Server target={} peer={}", target,
                  lan->device.name);
    } else {
        if (!core->rendezvous_client)
            co_return rt::err(
                ui_error("no_rendezvous",
                         "Gerät nicht im lokalen Netz gefunden und kein Rendezvous-Server konfiguriert"));
        if (!co_await core.device_id()) {
            auto registered = co_await ensure_registered(core);
            if (!registered) co_return rt::err(std::move(registered).error());
        }
    }

    SessionSummary summary;
    summary.id = core->sessions.next_id();
    summary.role = SessionRole::Controller;
    summary.peer_name = identity::format_device_id(target);
    summary.peer_id = target;
    summary.started_at_ms = static_cast<std::int64_t>(rt::unix_millis_now());
    auto [events, session_events] = rt::channel<session::SessionEvent>(kSessionEventCapacity);
    // Follows the session from its first event, so that an end before the
    // entry is even registered is still recorded there.
    auto progress = std::make_shared<SessionProgress>(SessionPhase::Opening);
    {
        std::function<void(const session::SessionEvent&)> seen = [progress](const session::SessionEvent& e) {
            progress->observe(e);
        };
        rt::spawn(
            core->executor,
            [id = summary.id, name = summary.peer_name, target, rx = std::move(session_events),
             tx = core->events, seen = std::move(seen)]() mutable {
                return forward_events_observed(id, SessionRole::Controller, std::move(name), target,
                                               std::move(rx), std::move(tx), std::move(seen));
            },
            "forward_events");
    }
    co_await emit_state(events, session::state::Resolving{});

    std::optional<rt::Result<session::ControllerHandle, UiError>> result;
    if (server_first) {
        auto asked = co_await rt::with_timeout(core->timings().first_contact_server_wait,
                                               ask_server_first(core, target));
        const auto offered = asked.ok() && asked->ok() ? offered_key(**asked) : std::nullopt;
        if (offered) {
            // The server vouches for a key: the route it arranges dials the
            // target's LAN addresses too, and an announcement with another
            // key is never dialled.
            if (*offered != lan->device.key)
                log->warn("LAN-Eintrag mit fremdem Schlüssel übergangen target={} key={}", target,
                          hex6(lan->device.key));
            result.emplace(
                co_await connect_by_offer(core, target, std::move(**asked), password, events, summary));
        } else {
            const std::string why = !asked.ok() ? "keine Antwort" : asked->error().display();
            log->warn(
                "Rendezvous-Server bürgt nicht für das Ziel, LAN-Ankündigung ungeprüft übernommen "
                "target={} grund={}",
                target, why);
            result.emplace(co_await lan_route(core, std::move(*lan), std::move(password), events, summary));
        }
    } else if (lan) {
        result.emplace(co_await lan_route(core, std::move(*lan), password, events, summary));
        if (!*result && result->error().code == "no_path" && core->rendezvous_client) {
            log->warn("LAN-Direktverbindung fehlgeschlagen, versuche Vermittlung error={}",
                      result->error().display());
            result.reset();
            if (!co_await core.device_id()) {
                auto registered = co_await ensure_registered(core);
                if (!registered) result.emplace(rt::err(std::move(registered).error()));
            }
        }
    }
    if (!result) result.emplace(co_await connect_via_rendezvous(core, target, password, events, summary));

    if (!*result) {
        session::SessionEvent closed =
            session::event::Closed{session::EndReason::Error, result->error().message};
        co_await session::emit_session_event(events, std::move(closed));
        co_return rt::err(std::move(*result).error());
    }
    auto entry = SessionEntry::for_controller(summary, std::move(**result), std::move(progress));
    co_await core->sessions.insert(summary.id, std::move(entry));
    co_return summary.id;
}

}  // namespace kestavon::core
