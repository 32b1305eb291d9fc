/*
 * Tracks which instance names announce which key apart from the current entry of each key, with
 * one mutex for each side. A write settles the names first and then touches the device table, so
 * the readers, which take only the devices mutex, do not wait for the name bookkeeping. Results
 * are copies and stay valid after later writes.
 */
#include "net/discovery/lan_directory.h"

#include <algorithm>

namespace kestavon::net {

std::vector<LanDevice> LanDirectory::list() const {
    std::vector<LanDevice> out;
    {
        // The lock covers only the copying; the sort below works on the private copy and holds up
        // no writer.
        std::lock_guard lock(devices_mutex_);
        out.reserve(devices_.size());
        for (const auto& [key, device] : devices_) out.push_back(device);
    }
    // std::string compares like memcmp, i.e. by unsigned bytes of the UTF-8 text.
    std::stable_sort(out.begin(), out.end(),
                     [](const LanDevice& a, const LanDevice& b) { return a.name < b.name; });
    return out;
}

std::optional<LanDevice> LanDirectory::find_by_key(const identity::PublicKey& key) const {
    std::lock_guard lock(devices_mutex_);
    if (auto it = devices_.find(key); it != devices_.end()) return it->second;
    return std::nullopt;
}

std::optional<LanDevice> LanDirectory::find_by_id(std::uint64_t id) const {
    std::lock_guard lock(devices_mutex_);
    // The map is ordered by key, so an ID needs a full scan. An entry without an ID never matches,
    // because an empty optional is unequal to every number.
    for (const auto& [key, device] : devices_) {
        if (device.id == id) return device;
    }
    return std::nullopt;
}

void LanDirectory::put(const std::string& full_name, LanDevice device) {
    {
        std::lock_guard lock(names_mutex_);
        auto [it, fresh] = names_.try_emplace(full_name, device.key);
        // A name announces one key at a time: when it comes back with another key, it leaves the
        // old key's set before it joins the new one.
        if (!fresh && it->second != device.key) {
            forget_name_of(it->second, full_name);
            it->second = device.key;
        }
        names_of_key_[device.key].insert(full_name);
    }
    std::lock_guard lock(devices_mutex_);
    // Copied before the device is moved, so the map key does not depend on an object that is being
    // moved from.
    const identity::PublicKey key = device.key;
    devices_.insert_or_assign(key, std::move(device));
}

void LanDirectory::remove(const std::string& full_name) {
    std::lock_guard names_lock(names_mutex_);
    auto it = names_.find(full_name);
    if (it == names_.end()) return;
    const identity::PublicKey key = it->second;
    names_.erase(it);
    // With a key announced as A and B, removing A leaves {B} and the device stays; removing B then
    // empties the set and falls through to the erase.
    if (forget_name_of(key, full_name)) return;
    std::lock_guard devices_lock(devices_mutex_);
    devices_.erase(key);
}

// An emptied set is erased with its key, so a key found in names_of_key_ has at least one name.
bool LanDirectory::forget_name_of(const identity::PublicKey& key, const std::string& full_name) {
    auto names = names_of_key_.find(key);
    if (names == names_of_key_.end()) return false;
    names->second.erase(full_name);
    if (!names->second.empty()) return true;
    names_of_key_.erase(names);
    return false;
}

}  // namespace kestavon::net
