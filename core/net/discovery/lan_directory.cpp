#include "net/discovery/lan_directory.h"

#include <algorithm>

namespace kestavon::net {

std::vector<LanDevice> LanDirectory::list() const {
    std::vector<LanDevice> out;
    {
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
    for (const auto& [key, device] : devices_) {
        if (device.id == id) return device;
    }
    return std::nullopt;
}

void LanDirectory::put(const std::string& full_name, LanDevice device) {
    {
        std::lock_guard lock(names_mutex_);
        names_[full_name] = device.key;
    }
    std::lock_guard lock(devices_mutex_);
    const identity::PublicKey key = device.key;
    devices_.insert_or_assign(key, std::move(device));
}

void LanDirectory::remove(const std::string& full_name) {
    std::lock_guard names_lock(names_mutex_);
    auto it = names_.find(full_name);
    if (it == names_.end()) return;
    {
        std::lock_guard devices_lock(devices_mutex_);
        devices_.erase(it->second);
    }
    names_.erase(it);
}

}  // namespace kestavon::net
