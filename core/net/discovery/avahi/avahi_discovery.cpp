/*
 * Joins the avahi facility to the platform-neutral LanDiscovery, in one form that returns the
 * error and one that logs it and yields null.
 */
#include "net/discovery/avahi/avahi_discovery.h"

#include "net/base/log_targets.h"
#include "net/discovery/avahi/avahi_facility.h"
#include "runtime/logging.h"

namespace kestavon::net {

std::shared_ptr<LanDiscovery> start_lan_discovery(const LanAnnouncement& announcement,
                                                  const identity::PublicKey& own_key,
                                                  asio::any_io_executor executor, const Timings& timings) {
    // All the work is in the other function; this one just trades the error for a warning, so
    // callers treat null as running without discovery.
    auto discovery = open_lan_discovery(announcement, own_key, std::move(executor), timings);
    if (!discovery) {
        rt::logger(kCoreLogTarget)
            ->warn("mDNS nicht verfügbar, keine LAN-Gerätefindung error={}", discovery.error().message());
        return nullptr;
    }
    return std::move(discovery).value();
}

rt::Result<std::shared_ptr<LanDiscovery>, MdnsError> open_lan_discovery(const LanAnnouncement& announcement,
                                                                        const identity::PublicKey& own_key,
                                                                        asio::any_io_executor executor,
                                                                        const Timings& timings) {
    // Blocks the caller until the daemon is running, fails, or mdns_call_wait has passed.
    auto facility = AvahiFacility::create(timings);
    if (!facility) return rt::err(std::move(facility).error());
    // Ownership of the facility moves into the discovery.
    return LanDiscovery::open_on(std::move(facility).value(), announcement, own_key, std::move(executor),
                                 timings);
}

}  // namespace kestavon::net
