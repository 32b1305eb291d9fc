#pragma once
// The one state the commands and the shell's handlers work on, built by the
// setup hook once the first core runs and kept for the process's life.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/key_store.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"
#include "runtime/oneshot.h"
#include "service/core.h"
#include "session/access_request.h"
#include "shell/settings.h"

namespace kestavon::desktop {

// The access requests that wait for the user's answer, by request id.
//
// A plain mutex, held only for one insert or removal: a request that the
// core abandons (its time ran out, its session ended) is withdrawn from the
// destructor of its waiting frame, which cannot wait for a lock.
//
// A peer can ask as often as it likes, and keys cost nothing, so the map
// holds at most `kPerPeer` open requests per peer key and `kTotal` in all.
// A peer's new request takes the place of its oldest open one (a controller
// that reconnects while its first request waits asks again); a request of a
// further peer past `kTotal` is refused at once without being shown.
class PendingAccess {
public:
    static constexpr std::size_t kPerPeer = 1;
    static constexpr std::size_t kTotal = 3;
    static_assert(kPerPeer >= 1);

    enum class Admission { Admitted, Full };

    struct Entered {
        Admission admission;
        // Tells an admitted entry from a later one under the same id.
        std::uint64_t token = 0;
        // The same peer's requests this one replaced: their waiters see no
        // answer (a refusal) and withdraw them.
        std::vector<std::uint64_t> withdrawn;
    };

    // Enters the answer's sender under `id`. An entry under the same id is
    // replaced (its waiter then sees no answer, a refusal) and does not count
    // towards the limits; so are the peer's older entries beyond kPerPeer - 1.
    Entered insert(std::uint64_t id, std::string peer_key, rt::OneShotSender<session::AccessDecision> answer);

    // Takes the entry out for the user's answer; none when no request with
    // this id is open.
    std::optional<rt::OneShotSender<session::AccessDecision>> take(std::uint64_t id);

    // Removes the entry when it is still the one `token` entered; true then.
    bool remove(std::uint64_t id, std::uint64_t token);

    std::size_t size() const;
    bool contains(std::uint64_t id) const;

private:
    struct Entry {
        std::string peer_key;
        std::uint64_t token;
        rt::OneShotSender<session::AccessDecision> answer;
    };
    mutable std::mutex m_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t last_token_ = 0;
};

struct AppState {
    AppState(std::string kind, std::shared_ptr<identity::KeyStore> store, core::Core core, Settings settings)
        : key_store_kind(std::move(kind)),
          key_store_handle(std::move(store)),
          core_handle(std::move(core)),
          current_settings(std::move(settings)) {}

    // "os" for the file store, "volatile" for the in-memory one.
    const std::string key_store_kind;
    // The store every core the shell starts is given.
    const std::shared_ptr<identity::KeyStore> key_store_handle;
    // The running core; replaced by a settings save after a successful
    // restart. Held only to copy or to replace the handle.
    rt::RwLocked<core::Core> core_handle;
    rt::RwLocked<Settings> current_settings;
    PendingAccess pending_access;
    // Held for a whole settings save and a whole installation: both stop the
    // running core and start or leave another, and two of them at once would
    // leave a core running that nothing can reach.
    rt::AsyncMutex restart_lock;
};

}  // namespace kestavon::desktop
