#pragma once
// The failed-password table of the controlled device: failed proofs per
// controller key and in total, locking out a key, or every peer, for a
// growing time. In memory only; a new core start begins with an empty table.
//
// Safe to share between sessions: every operation runs under the table's own
// mutex, held for that operation alone. The caller passes the current time of
// the monotonic clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "identity/public_key.h"

namespace kestavon::security {

class Lockout {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;

    // A key is locked from its 5th failure on, every peer from the 20th
    // failure in total on; each further failure of the key, and every 4
    // further failures in total, step the duration up to the last one.
    static constexpr std::uint32_t kKeyThreshold = 5;
    static constexpr std::uint32_t kGlobalThreshold = 20;
    static constexpr std::uint32_t kGlobalStep = 4;
    static constexpr std::chrono::seconds kDurations[] = {
        std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(300),
        std::chrono::seconds(1800), std::chrono::seconds(86400)};

    // Whether the lock of every peer holds a key. Keys that proved the
    // access password on this device before are spared, so that strangers
    // who run up the total cannot keep the owner's own controllers out; their
    // own lock still applies to them.
    enum class GlobalLock : bool { Holds, Spares };

    // What one verified confirmation came to.
    struct Verdict {
        enum class Kind { Accepted, Rejected, Locked };
        Kind kind;
        Duration locked_for{};  // for Locked: how long the lock still lasts
    };

    Lockout() = default;

    // A proof of `peer` failed: its key-confirmation code did not verify, or
    // it took our SPAKE2 reply and never brought one.
    void record_failure(const identity::PublicKey& peer, TimePoint now);
    // How long `peer` is still locked out: the longer of its own lock and the
    // lock of every peer (unless `global` spares it); none when neither is in
    // force.
    std::optional<Duration> remaining(const identity::PublicKey& peer, TimePoint now,
                                      GlobalLock global = GlobalLock::Holds) const;
    // A correct password: forget the key's failures. The total stays.
    void reset(const identity::PublicKey& peer);

    // The lock check and the outcome of a verified confirmation in one step:
    // while a lock holds `peer` the outcome is not looked at (Locked, nothing
    // counted), else a code that verified resets the key and one that did not
    // counts a failure. Sessions that all passed the first check before any
    // of them failed therefore still get no more verdicts than the
    // thresholds allow.
    Verdict settle(const identity::PublicKey& peer, TimePoint now, bool code_verified,
                   GlobalLock global = GlobalLock::Holds);

private:
    void record_failure_locked(const identity::PublicKey& peer, TimePoint now);
    std::optional<Duration> remaining_locked(const identity::PublicKey& peer, TimePoint now,
                                             GlobalLock global) const;

    struct Entry {
        std::uint32_t failures = 0;
        std::optional<TimePoint> lock_end;
    };

    mutable std::mutex mutex_;
    std::optional<TimePoint> global_lock_end_;
    std::uint32_t global_failures_ = 0;
    std::map<identity::PublicKey, Entry> entries_;
};

// The refusal text for a locked peer: "gesperrt für {} s", whole seconds with
// the fraction dropped, but at least 1.
std::string lockout_text(Lockout::Duration remaining);

}  // namespace kestavon::security
