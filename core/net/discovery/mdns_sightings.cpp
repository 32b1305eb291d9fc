/*
 * Folds the reports of each path into one record per service and returns an event only when that
 * merged picture changes. found has to come first, since it creates the service and path entries
 * the other calls look up; a report for an unknown service yields nothing. Later changes go
 * through send_if_changed, which rebuilds the record from all paths and compares it with the last
 * one sent. A removal is reported only for a service whose record was sent.
 */
#include "net/discovery/mdns_sightings.h"

#include <algorithm>

namespace kestavon::net {

// An address is stored once per path, in the order first learnt. The same address on two paths
// makes two entries, so losing one path leaves the other's in place.
void MdnsSightings::learn(Service& s, MdnsPath path, const asio::ip::address& address) {
    const auto entry = std::make_pair(path, address);
    if (std::find(s.learned.begin(), s.learned.end(), entry) == s.learned.end()) s.learned.push_back(entry);
}

std::optional<MdnsEvent> MdnsSightings::send_if_changed(const std::string& full_name, Service& s) {
    const PathState* latest = nullptr;
    for (const auto& [path, state] : s.paths) {
        // If path A resolved first with port 5000 and path B second with 5001, the record carries
        // 5001; once B is lost, it falls back to 5000.
        if (state.resolved && (!latest || state.resolved_at > latest->resolved_at)) latest = &state;
    }
    // Until a path has resolved there is no port or TXT to send; addresses learnt meanwhile wait
    // in learned.
    if (!latest) return std::nullopt;
    MdnsResolved record;
    record.full_name = full_name;
    record.port = latest->port;
    record.txt = latest->txt;
    for (const auto& [path, address] : s.learned) {
        // An address known from several paths appears once in the record, at the position where it
        // was first learnt.
        if (std::find(record.addresses.begin(), record.addresses.end(), address) == record.addresses.end()) {
            record.addresses.push_back(address);
        }
    }
    // Stops repeated reports that change nothing. The order of addresses and TXT strings counts as
    // part of the record.
    if (s.last_sent == record) return std::nullopt;
    s.last_sent = record;
    return MdnsEvent(std::move(record));
}

std::optional<MdnsEvent> MdnsSightings::found(const std::string& full_name, MdnsPath path) {
    auto [it, new_service] = services_.try_emplace(full_name);
    it->second.paths.try_emplace(path);
    if (!new_service) return std::nullopt;
    return MdnsEvent(MdnsProgress{MdnsProgress::Kind::ServiceFound, full_name});
}

std::optional<MdnsEvent> MdnsSightings::resolved(const std::string& full_name, MdnsPath path,
                                                 std::uint16_t port, std::vector<std::string> txt,
                                                 std::optional<asio::ip::address> address) {
    auto it = services_.find(full_name);
    if (it == services_.end()) return std::nullopt;  // lost before its resolver answered
    auto path_it = it->second.paths.find(path);
    if (path_it == it->second.paths.end()) return std::nullopt;
    PathState& state = path_it->second;
    state.resolved = true;
    // A counter instead of a clock, so two resolutions never tie; a path that resolves again
    // becomes the latest.
    state.resolved_at = ++resolutions_;
    state.port = port;
    state.txt = std::move(txt);
    if (address) learn(it->second, path, *address);
    return send_if_changed(full_name, it->second);
}

std::optional<MdnsEvent> MdnsSightings::address_added(const std::string& full_name, MdnsPath path,
                                                      const asio::ip::address& address) {
    auto it = services_.find(full_name);
    if (it == services_.end() || !it->second.paths.contains(path)) return std::nullopt;
    learn(it->second, path, address);
    return send_if_changed(full_name, it->second);
}

std::optional<MdnsEvent> MdnsSightings::address_removed(const std::string& full_name, MdnsPath path,
                                                        const asio::ip::address& address) {
    auto it = services_.find(full_name);
    if (it == services_.end()) return std::nullopt;
    std::erase(it->second.learned, std::make_pair(path, address));
    return send_if_changed(full_name, it->second);
}

std::optional<MdnsEvent> MdnsSightings::lost(const std::string& full_name, MdnsPath path) {
    auto it = services_.find(full_name);
    if (it == services_.end()) return std::nullopt;
    Service& s = it->second;
    s.paths.erase(path);
    // The addresses must go with their path, or the merged record would still list them.
    std::erase_if(s.learned, [&](const auto& entry) { return entry.first == path; });
    if (!s.paths.empty()) return send_if_changed(full_name, s);
    // Read before the erase, which destroys the service that s refers to.
    const bool was_sent = s.last_sent.has_value();
    services_.erase(it);
    if (!was_sent) return std::nullopt;
    return MdnsEvent(MdnsRemoved{service_type_, full_name});
}

std::vector<MdnsEvent> MdnsSightings::forget_all() {
    std::vector<MdnsEvent> removed;
    for (const auto& [full_name, service] : services_) {
        // A service that was found but never sent as a record is unknown to the consumer as a
        // device, so no removal is due.
        if (service.last_sent) removed.emplace_back(MdnsRemoved{service_type_, full_name});
    }
    services_.clear();
    return removed;
}

}  // namespace kestavon::net
