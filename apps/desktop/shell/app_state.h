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
#include "runtime/contested_places.h"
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
// holds a bounded number of open requests, shared out so that strangers
// cannot keep anyone else from being shown (see rt::ContestedPlaces):
//   - one open request per peer key: a peer's new request takes the place of
//     its open one (a controller that reconnects while its first request
//     waits asks again);
//   - past kStrangers the oldest stranger's request makes room for the
//     newcomer;
//   - keys on record for this device (they proved the password here, the
//     owner let them in, this device controlled them) have kOnRecord places
//     of their own.
// A request that makes room ends with AccessDecision::busy(): its controller
// is told "zu viele offene Anfragen", not that the owner declined.
class PendingAccess {
public:
    static constexpr std::size_t kStrangers = 3;
    static constexpr std::size_t kOnRecord = 3;

    using Cause = rt::ContestedPlaces::Cause;

    struct Withdrawn {
        std::uint64_t id;
        Cause cause;
        // The first of its cause since a request last found room: a flood
        // is logged once.
        bool first;
    };

    struct Entered {
        // Tells an entry from a later one under the same id.
        std::uint64_t token = 0;
        // The open requests that made room for this one: their waiters have
        // been told busy() and withdraw them.
        std::vector<Withdrawn> withdrawn;
    };

    PendingAccess();

    // Enters the answer's sender under `id` for the peer `peer_key`. An entry
    // under the same id is replaced (its waiter then sees no answer, a
    // refusal) and does not count towards the limits.
    Entered insert(std::uint64_t id, std::string peer_key, bool on_record,
                   rt::OneShotSender<session::AccessDecision> answer);

    // Takes the entry out for the user's answer; none when no request with
    // this id is open.
    std::optional<rt::OneShotSender<session::AccessDecision>> take(std::uint64_t id);

    // Removes the entry when it is still the one `token` entered; true then.
    bool remove(std::uint64_t id, std::uint64_t token);

    std::size_t size() const;
    bool contains(std::uint64_t id) const;

private:
    struct Entry {
        rt::ContestedPlaces::Ticket ticket;
        rt::OneShotSender<session::AccessDecision> answer;
    };
    mutable std::mutex m_;
    rt::ContestedPlaces places_;
    std::map<std::uint64_t, Entry> entries_;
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
