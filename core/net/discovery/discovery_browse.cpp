/*
 * Feeds the LAN table from a stream of mDNS events, one at a time and in the order they arrive. A
 * resolved record is parsed, filtered by its key and stored under its full service name; a removal
 * deletes by that same name.
 */
#include "net/discovery/discovery_browse.h"

#include "net/discovery/discovery_record.h"
#include "net/discovery/mdns_event_stream.h"
#include "net/base/socket_addr.h"

namespace kestavon::net {
namespace {

std::vector<asio::ip::udp::endpoint> record_addrs(const MdnsResolved& r) {
    std::vector<asio::ip::udp::endpoint> addrs;
    addrs.reserve(r.addresses.size());
    for (const auto& address : r.addresses) {
        if (address.is_v6()) {
            asio::ip::address_v6 v6 = address.to_v6();
            // asio compares the scope id along with the address, so clearing it makes one address
            // seen over two interfaces compare equal.
            v6.scope_id(0);
            addrs.emplace_back(v6, r.port);
        } else {
            addrs.emplace_back(address, r.port);
        }
    }
    sort_ipv4_first(addrs);
    return addrs;
}

void apply_resolved(LanDirectory& directory, const MdnsResolved& r, const identity::PublicKey& own_key,
                    std::chrono::steady_clock::time_point now) {
    LanTxtFields fields = read_lan_txt(r.txt);
    // Browsing covers the service type this device announces itself, so its own record can come
    // back here.
    if (!fields.key || *fields.key == own_key) return;
    LanDevice device;
    device.id = fields.id;
    device.name = std::move(fields.name);
    device.addrs = record_addrs(r);
    device.last_seen = now;
    device.key = *fields.key;
    device.os = fields.os;
    directory.put(r.full_name, std::move(device));
}

}  // namespace

void apply_browse_event(LanDirectory& directory, const MdnsEvent& event, const identity::PublicKey& own_key,
                        std::chrono::steady_clock::time_point now) {
    if (const auto* resolved = std::get_if<MdnsResolved>(&event)) {
        apply_resolved(directory, *resolved, own_key, now);
    } else if (const auto* removed = std::get_if<MdnsRemoved>(&event)) {
        directory.remove(removed->full_name);
    }
}

asio::awaitable<void> browse_lan(std::shared_ptr<MdnsEventStream> events,
                                 std::shared_ptr<LanDirectory> directory, identity::PublicKey own_key) {
    // The stream and the table are by-value parameters, so the coroutine frame keeps both alive
    // while it waits.
    while (auto event = co_await events->next()) {
        apply_browse_event(*directory, *event, own_key, std::chrono::steady_clock::now());
    }
}

}  // namespace kestavon::net
