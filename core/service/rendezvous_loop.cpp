/*
 * Keeps the device announced for as long as the core runs. Each turn of the loop obtains an ID,
 * describes the device with its addresses of that moment, starts a responder for pushed offers and
 * then waits inside announce until the announcement has ended. How it ended selects the pause
 * before the next turn. The reflexive address and the standing are written before the matching
 * event is published, so whoever reads them on that event finds the new state.
 */
#include "service/rendezvous_loop.h"

#include <utility>

#include "identity/identity_error.h"
#include "net/connect/rendezvous_client.h"
#include "protocol/version.h"
#include "runtime/channel.h"
#include "runtime/coroutine_frame_warning.h"
#include "runtime/logging.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/core_state.h"
#include "service/local_candidates.h"
#include "service/log_target.h"
#include "service/offer_responder.h"
#include "service/registration.h"
#include "service/rendezvous_backoff.h"

namespace kestavon::core {
namespace {

constexpr std::int32_t kAuthFailed = protocol::ERROR_CODE_AUTH_FAILED;

BackoffTimings backoff_timings(const Timings& t) {
    return BackoffTimings{t.rendezvous_retry_start, t.rendezvous_retry_cap, t.rendezvous_reregister,
                          t.rendezvous_lost_retry};
}

void publish_rendezvous(const Core& core, bool online, std::optional<std::string> reflexive,
                        std::optional<std::string> detail) {
    (void)core->events.send(event::Rendezvous{online, std::move(reflexive), std::move(detail)});
}

// A registration or announcement that failed: the status says so before the
// event goes out, and the log says it once, not at every retry.
void report_unreachable(const Core& core, const std::string& text) {
    // failed() returns the phase it replaced, so Connecting followed by three failures gives one
    // warning but three events. A different error text while already Unreachable is stored and
    // published, not logged.
    if (core->rendezvous_standing.failed(text) != RendezvousPhase::Unreachable)
        rt::logger(kCoreLog)->warn("keine Anmeldung am Rendezvous, neuer Versuch folgt error={}", text);
    publish_rendezvous(core, false, std::nullopt, text);
}

// The write lock ends with this coroutine, so no caller holds it across a network wait or a sleep.
asio::awaitable<void> set_reflexive(const Core& core, std::optional<std::string> value) {
    auto reflexive = co_await core->reflexive_addr.write();
    *reflexive = std::move(value);
}

// The announcement of this cycle, with the addresses of this moment.
asio::awaitable<protocol::Announce> announcement(Core core, std::uint64_t id) {
    const auto own = co_await local_device_info(core);
    const auto local = core->endpoint->local_address();
    protocol::Announce a;
    *a.mutable_protocol_version() = protocol::own_version();
    // The ID is the one the registration step returned; the ID in the device's own description is
    // optional and is not consulted here.
    a.mutable_device_id()->set_value(id);
    a.set_name(own.name());
    a.set_os(own.os());
    a.set_core_version(own.core_version());
    // The endpoint supplies only port and protocol; the hosts come from the interfaces, read anew
    // each cycle, so a changed network shows in the next announcement.
    for (auto& text :
         announced_lan_addrs(local_candidates(machine_interface_addrs(), local.port(), local.protocol())))
        a.add_lan_addrs(std::move(text));
    co_return a;
}

// The server refused the announced ID. True when the ID is gone, so that
// the next cycle registers anew.
asio::awaitable<bool> drop_rejected_id(Core core) {
    auto log = rt::logger(kCoreLog);
    log->warn("Device-ID vom Rendezvous nicht anerkannt, registriere neu");
    auto identity = co_await core->identity.write();
    // The store goes first, under the identity's write lock. If it fails, the ID in memory stays
    // as well, so the two do not drift apart and the caller learns that the same ID will be used
    // again.
    if (auto deleted = core->config.key_store->delete_device_id(); !deleted) {
        log->error("ID konnte nicht verworfen werden error={}",
                   identity::IdentityError::from_store(deleted.error()).message());
        co_return false;
    }
    identity->device_id.reset();
    co_return true;
}

}  // namespace

asio::awaitable<void> rendezvous_loop(Core core) {
    if (!core->rendezvous_client) co_return;
    const std::shared_ptr<net::RendezvousClient> client = core->rendezvous_client;
    auto log = rt::logger(kCoreLog);
    // Lives outside the loop so that the doubling carries over from turn to turn. With a start of
    // 2 s and a cap of 30 s, two failed registrations wait 2 s and 4 s, and a failed announcement
    // after them waits 16 s.
    RendezvousBackoff backoff(backoff_timings(core->timings()));

    for (;;) {
        auto id = co_await ensure_registered(core);
        if (!id) {
            report_unreachable(core, id.error().message);
            co_await rt::sleep_for(backoff.registration_failed());
            continue;
        }
        auto announce = co_await announcement(core, *id);

        // The responder exists before the server is contacted, so no offer of
        // this cycle can arrive without one; it goes with the cycle.
        auto [offers, queued] = rt::channel<protocol::PeerOffer>(kOfferQueueCapacity);
        rt::ScopedTask<void> responder(rt::spawn(
            core->executor,
            [core, queued = std::move(queued)]() mutable { return run_offer_queue(core, std::move(queued)); },
            "offer_queue"));

        // Runs while announce is still pending and is the one place that reports online. The
        // captures live in the handler object, not in the coroutine's frame, so the handler and
        // the ack must both outlive the call.
        net::AnnounceAckHandler on_ack = [core,
                                          log](const protocol::AnnounceAck& ack) -> asio::awaitable<void> {
            co_await set_reflexive(core, ack.reflexive_addr());
            (void)core->rendezvous_standing.online();
            publish_rendezvous(core, true, ack.reflexive_addr(), std::nullopt);
            log->info("am Rendezvous angemeldet reflexive={}", ack.reflexive_addr());
        };
        auto outcome = co_await client->announce(std::move(announce), std::move(offers), std::move(on_ack));

        // Stopped here and not at the end of the scope, because the scope also covers the retry
        // pause below.
        responder.abort();
        // Cleared for every outcome, before any event: the address was valid only for the
        // announcement that has just ended.
        co_await set_reflexive(core, std::nullopt);

        switch (outcome.kind) {
            case net::AnnounceOutcome::Kind::Failed: {
                const auto text = outcome.error->message();
                std::chrono::milliseconds wait;
                if (outcome.error->server_code() == kAuthFailed) {
                    // The ID is dropped before the pause is chosen, since the result decides
                    // between the short pause and further doubling.
                    wait = backoff.id_rejected(co_await drop_rejected_id(core));
                } else {
                    wait = backoff.announce_failed();
                }
                report_unreachable(core, text);
                co_await rt::sleep_for(wait);
                break;
            }
            case net::AnnounceOutcome::Kind::Lost: {
                const auto text = outcome.error->message();
                log->warn("Rendezvous-Anmeldung verloren, verbinde neu error={}", text);
                (void)core->rendezvous_standing.lost(text);
                // The shared address is already empty, so the event takes the last known one from
                // the ack, which a lost announcement has received.
                publish_rendezvous(core, false, outcome.ack->reflexive_addr(), text);
                co_await rt::sleep_for(backoff.lost());
                break;
            }
            // Ends the loop without an event; the standing keeps its last value.
            case net::AnnounceOutcome::Kind::Stopped: co_return;
        }
    }
}

}  // namespace kestavon::core
