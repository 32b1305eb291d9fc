#pragma once
// LAN discovery on the system's avahi daemon.

#include <asio/any_io_executor.hpp>

#include <memory>

#include "identity/public_key.h"
#include "net/base/timings.h"
#include "net/discovery/discovery.h"
#include "net/discovery/discovery_record.h"
#include "net/discovery/mdns_error.h"
#include "runtime/result.h"

namespace kestavon::net {

// Starts discovery on the system's avahi daemon. Never fails: when mDNS is
// not available it logs the warning "mDNS nicht verfügbar, keine
// LAN-Gerätefindung" (target kestavon_core, field error) once and returns
// null. The browse task runs on `executor`.
std::shared_ptr<LanDiscovery> start_lan_discovery(const LanAnnouncement& announcement,
                                                  const identity::PublicKey& own_key,
                                                  asio::any_io_executor executor, const Timings& timings);

// As start_lan_discovery, but without logging: the error says why mDNS is not
// available (Unavailable when there is no daemon or no system bus).
rt::Result<std::shared_ptr<LanDiscovery>, MdnsError> open_lan_discovery(const LanAnnouncement& announcement,
                                                                        const identity::PublicKey& own_key,
                                                                        asio::any_io_executor executor,
                                                                        const Timings& timings);

}  // namespace kestavon::net
