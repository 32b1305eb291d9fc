#pragma once
// LAN discovery: announces this device's record over mDNS and keeps the table
// of the devices seen on the LAN. Optional: when the mDNS facility cannot be
// started the core runs without it, and every lookup then finds nothing (the
// free functions at the end accept a missing discovery for that).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/public_key.h"
#include "net/discovery/discovery_record.h"
#include "net/discovery/lan_directory.h"
#include "net/discovery/mdns_error.h"
#include "net/discovery/mdns_facility.h"
#include "runtime/result.h"
#include "net/base/timings.h"

namespace kestavon::net {

class LanDiscovery {
public:
    // Starts discovery on a facility that is already running (the avahi one
    // comes from start_lan_discovery in net/discovery/avahi); it is shut down
    // and released when registering or browsing fails.
    static rt::Result<std::shared_ptr<LanDiscovery>, MdnsError> open_on(
        std::unique_ptr<MdnsFacility> facility, const LanAnnouncement& announcement,
        const identity::PublicKey& own_key, asio::any_io_executor executor, const Timings& timings);

    LanDiscovery(const LanDiscovery&) = delete;
    LanDiscovery& operator=(const LanDiscovery&) = delete;
    // Stops when not stopped yet and waits for the facility's thread to end.
    // Not to be destroyed after the executor's context.
    ~LanDiscovery();

    // Replaces the published record, e.g. once a registration has given the
    // device its ID: withdraws the current record (waiting for the facility's
    // answer at most mdns_withdraw_wait, any answer accepted), then registers
    // the new one. A failure is logged as "mDNS-Ankündigung nicht aktualisiert"
    // (target kestavon_core, field error); the old record stays withdrawn.
    asio::awaitable<void> reannounce(LanAnnouncement announcement);

    // Withdraws the record and shuts the facility down without waiting for
    // either; failures are ignored. The table keeps its content.
    void stop();

    // A device with that ID. While browsing is younger than lan_settle, a miss
    // is looked up again every lan_poll; later misses return at once. The
    // caller keeps the discovery alive until it returns (find_lan_device does).
    asio::awaitable<std::optional<LanDevice>> find_by_id(std::uint64_t id) const;

    const LanDirectory& directory() const { return *directory_; }
    std::string registered_name() const;
    std::chrono::steady_clock::time_point started() const { return started_; }

private:
    LanDiscovery(std::unique_ptr<MdnsFacility> facility, std::shared_ptr<LanDirectory> directory,
                 std::string registered_name, const Timings& timings);

    std::unique_ptr<MdnsFacility> facility_;
    std::shared_ptr<LanDirectory> directory_;
    mutable std::mutex registered_name_mutex_;
    std::string registered_name_;
    const Millis settle_;
    const Millis poll_;
    const Millis withdraw_wait_;
    std::chrono::steady_clock::time_point started_;
    std::once_flag stopped_;
};

// Lookups for a core that may run without discovery: nothing is found then,
// at once.
std::vector<LanDevice> list_lan_devices(const LanDiscovery* discovery);
std::optional<LanDevice> find_lan_device_by_key(const LanDiscovery* discovery,
                                                const identity::PublicKey& key);
asio::awaitable<std::optional<LanDevice>> find_lan_device(std::shared_ptr<const LanDiscovery> discovery,
                                                          std::uint64_t id);

}  // namespace kestavon::net
