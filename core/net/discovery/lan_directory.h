#pragma once
// The table of devices seen on the LAN. The browse task is its only writer;
// the LAN device list, the outgoing connect and the handling of incoming
// connections read copies. Entries never age out: one disappears only when the
// last instance name announcing its key is withdrawn, or with the whole table.
// A device may be announced under several names at once (a renamed instance
// whose old record has not expired yet); withdrawing one of them keeps it.

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "identity/public_key.h"

namespace kestavon::net {

struct LanDevice {
    std::optional<std::uint64_t> id;  // none when the record carried no usable device ID
    std::string name;
    std::vector<asio::ip::udp::endpoint> addrs;  // IPv4 before IPv6, else in the facility's order
    std::chrono::steady_clock::time_point last_seen;
    identity::PublicKey key{};
    std::int32_t os = 0;
};

class LanDirectory {
public:
    // Copies of every entry, sorted by name byte by byte (ties in no fixed order).
    std::vector<LanDevice> list() const;
    std::optional<LanDevice> find_by_key(const identity::PublicKey& key) const;
    // One look, no waiting: some entry whose ID equals `id`.
    std::optional<LanDevice> find_by_id(std::uint64_t id) const;

    // Browse task only. `full_name` now maps to the device's key; the entry of
    // that key is replaced as a whole.
    void put(const std::string& full_name, LanDevice device);
    // Browse task only. Forgets `full_name`; drops the entry of the key it
    // maps to now once no other name announces that key. A name never seen
    // changes nothing.
    void remove(const std::string& full_name);

private:
    // Under names_mutex_. Whether `key` is still announced under another name
    // once `full_name` no longer announces it.
    bool forget_name_of(const identity::PublicKey& key, const std::string& full_name);

    // Lock order: names_mutex_ before devices_mutex_. Neither is held across a
    // wait or a call into the facility.
    mutable std::mutex names_mutex_;
    std::map<std::string, identity::PublicKey> names_;
    std::map<identity::PublicKey, std::set<std::string>> names_of_key_;
    mutable std::mutex devices_mutex_;
    std::map<identity::PublicKey, LanDevice> devices_;
};

}  // namespace kestavon::net
