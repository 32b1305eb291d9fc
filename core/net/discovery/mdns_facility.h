#pragma once
// The narrow interface between LAN discovery and the mDNS/DNS-SD facility that
// runs on a thread of its own. The avahi implementation talks to the system's
// avahi daemon; tests drive discovery through a fake with the same interface.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "net/discovery/mdns_error.h"
#include "runtime/result.h"

namespace kestavon::net {

class MdnsEventStream;

// One DNS-SD service record as this device publishes it. The facility fills in
// the addresses of every interface of the host under `host_name` itself.
struct ServiceRecord {
    std::string service_type;   // "_kestavon._udp.local."
    std::string instance_name;  // one DNS label
    std::string full_name;      // instance "." service type
    std::string host_name;      // fully qualified, ending in "."
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::vector<std::string> txt;  // "key=value" strings in publication order

    bool operator==(const ServiceRecord&) const = default;
};

// A complete record of another (or this) device, merged over every interface
// and protocol the facility saw it on.
struct MdnsResolved {
    std::string full_name;
    std::vector<asio::ip::address> addresses;  // in the order the facility learnt them
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // raw TXT strings in wire order
    bool operator==(const MdnsResolved&) const = default;
};

// The record is gone from every interface.
struct MdnsRemoved {
    std::string service_type;
    std::string full_name;
    bool operator==(const MdnsRemoved&) const = default;
};

// Progress of a browse that carries no record.
struct MdnsProgress {
    enum class Kind { SearchStarted, ServiceFound, SearchStopped };
    Kind kind = Kind::SearchStarted;
    std::string full_name;  // ServiceFound only
    bool operator==(const MdnsProgress&) const = default;
};

using MdnsEvent = std::variant<MdnsResolved, MdnsRemoved, MdnsProgress>;

// Outcome of a withdrawal, delivered exactly once: on the facility's thread,
// or on the caller's when the facility has already stopped. The receiver must
// not call back into the facility from it.
using MdnsReply = std::function<void(rt::Result<void, MdnsError>)>;

class MdnsFacility {
public:
    virtual ~MdnsFacility() = default;

    // Validates and publishes the record, replacing a published record of the
    // same full name. Waits for the facility's thread, bounded.
    virtual rt::Result<void, MdnsError> register_service(const ServiceRecord& record) = 0;

    // Withdraws the record of that full name; `done` reports the outcome
    // (NotRegistered for a name that is not published, Stopped after shutdown).
    // Does not wait.
    virtual void unregister_service(const std::string& full_name, MdnsReply done) = 0;

    // Starts browsing a service type ("_kestavon._udp.local."). The stream
    // delivers events in order and ends when the facility shuts down.
    virtual rt::Result<std::shared_ptr<MdnsEventStream>, MdnsError> browse(
        const std::string& service_type) = 0;

    // Stops the facility: every record is withdrawn, every stream ends. Does
    // not wait; later calls fail with Stopped. Idempotent.
    virtual void shutdown() = 0;
};

}  // namespace kestavon::net
