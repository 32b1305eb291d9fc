#pragma once
// A set of peer keys behind a plain mutex, counted: a key added twice (two
// connects towards the same peer at once) stays until it was removed twice.
// The mutex is held for one lookup or update, never across a wait.

#include <cstddef>
#include <map>
#include <mutex>

#include "identity/public_key.h"

namespace kestavon::core {

class KeySet {
public:
    void insert(const identity::PublicKey& key) {
        std::lock_guard lock(mutex_);
        ++keys_[key];
    }
    void erase(const identity::PublicKey& key) {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(key);
        if (it != keys_.end() && --it->second == 0) keys_.erase(it);
    }
    bool contains(const identity::PublicKey& key) const {
        std::lock_guard lock(mutex_);
        return keys_.count(key) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<identity::PublicKey, std::size_t> keys_;
};

}  // namespace kestavon::core
