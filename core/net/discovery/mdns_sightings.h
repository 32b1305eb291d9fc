#pragma once
// Merges what the facility learns about one service over several interfaces
// and protocols into one event stream. The daemon reports a service once per
// (interface, protocol) path, resolves it per path and learns its addresses per
// path; a device must appear once, with the addresses of every path, and go
// only when the last path has lost it. I/O-free: the avahi glue feeds it and
// forwards what it returns.

#include <asio/ip/address.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/discovery/mdns_facility.h"

namespace kestavon::net {

struct MdnsPath {
    int interface = 0;
    int protocol = 0;
    auto operator<=>(const MdnsPath&) const = default;
};

class MdnsSightings {
public:
    explicit MdnsSightings(std::string service_type) : service_type_(std::move(service_type)) {}

    // The browser saw the service on a path; ServiceFound the first time.
    std::optional<MdnsEvent> found(const std::string& full_name, MdnsPath path);
    // The path's resolver gave port, TXT and possibly one address.
    std::optional<MdnsEvent> resolved(const std::string& full_name, MdnsPath path, std::uint16_t port,
                                      std::vector<std::string> txt, std::optional<asio::ip::address> address);
    std::optional<MdnsEvent> address_added(const std::string& full_name, MdnsPath path,
                                           const asio::ip::address& address);
    std::optional<MdnsEvent> address_removed(const std::string& full_name, MdnsPath path,
                                             const asio::ip::address& address);
    // The browser lost the service on a path: Removed once no path is left,
    // else the record with the addresses that remain.
    std::optional<MdnsEvent> lost(const std::string& full_name, MdnsPath path);
    // The daemon that reported everything went away: Removed for every
    // service that was reported, and nothing is known any more.
    std::vector<MdnsEvent> forget_all();

private:
    struct PathState {
        bool resolved = false;
        std::uint64_t resolved_at = 0;  // order of resolutions: the latest path's TXT and port win
        std::uint16_t port = 0;
        std::vector<std::string> txt;
    };
    struct Service {
        std::map<MdnsPath, PathState> paths;
        std::vector<std::pair<MdnsPath, asio::ip::address>> learned;  // in the order learnt
        std::optional<MdnsResolved> last_sent;
    };

    void learn(Service& s, MdnsPath path, const asio::ip::address& address);
    std::optional<MdnsEvent> send_if_changed(const std::string& full_name, Service& s);

    std::string service_type_;
    std::map<std::string, Service> services_;
    std::uint64_t resolutions_ = 0;
};

}  // namespace kestavon::net
