/*
 * Counts failed proofs per key and in total, and turns each count into a lock end time once it
 * reaches its threshold. The public methods take mutex_ and hand over to the _locked helpers,
 * which expect it to be held; the mutex is not recursive, so a helper must not call back into a
 * public method. Locks expire by comparison with the caller's time, and expiry leaves the counts
 * as they are.
 */
#include "security/lockout.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kestavon::security {
namespace {

constexpr std::size_t kLastDuration = std::size(Lockout::kDurations) - 1;

// Stops at the maximum: wrapping to 0 would put a count back below its threshold, and further
// failures would set no lock.
std::uint32_t saturating_increment(std::uint32_t n) {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// An end equal to `now` is already over, so a returned duration is above zero.
std::optional<Lockout::Duration> time_left(const std::optional<Lockout::TimePoint>& end,
                                           Lockout::TimePoint now) {
    if (end && *end > now) return *end - now;
    return std::nullopt;
}

}  // namespace

void Lockout::record_failure(const identity::PublicKey& peer, TimePoint now) {
    std::lock_guard lock(mutex_);
    record_failure_locked(peer, now);
}

std::optional<Lockout::Duration> Lockout::remaining(const identity::PublicKey& peer, TimePoint now,
                                                    GlobalLock global) const {
    std::lock_guard lock(mutex_);
    return remaining_locked(peer, now, global);
}

void Lockout::reset(const identity::PublicKey& peer) {
    std::lock_guard lock(mutex_);
    // Drops the key's lock end along with its count.
    entries_.erase(peer);
}

Lockout::Verdict Lockout::settle(const identity::PublicKey& peer, TimePoint now, bool code_verified,
                                 GlobalLock global) {
    std::lock_guard lock(mutex_);
    if (auto left = remaining_locked(peer, now, global)) return {Verdict::Kind::Locked, *left};
    if (code_verified) {
        entries_.erase(peer);
        return {Verdict::Kind::Accepted};
    }
    record_failure_locked(peer, now);
    return {Verdict::Kind::Rejected};
}

void Lockout::record_failure_locked(const identity::PublicKey& peer, TimePoint now) {
    auto [it, inserted] = entries_.try_emplace(peer);
    Entry& entry = it->second;
    entry.failures = saturating_increment(entry.failures);
    if (entry.failures >= kKeyThreshold) {
        // The 5th failure gives index 0 (30 s), the 6th 60 s, the 9th and later 86400 s, counted
        // from this failure.
        const std::size_t index = std::min<std::size_t>(entry.failures - kKeyThreshold, kLastDuration);
        entry.lock_end = now + kDurations[index];
    }

    global_failures_ = saturating_increment(global_failures_);
    if (global_failures_ >= kGlobalThreshold) {
        const std::size_t index =
            std::min<std::size_t>((global_failures_ - kGlobalThreshold) / kGlobalStep, kLastDuration);
        global_lock_end_ = now + kDurations[index];
    }
}

std::optional<Lockout::Duration> Lockout::remaining_locked(const identity::PublicKey& peer, TimePoint now,
                                                           GlobalLock global) const {
    std::optional<Duration> result;
    if (global == GlobalLock::Holds) result = time_left(global_lock_end_, now);
    if (auto it = entries_.find(peer); it != entries_.end()) {
        if (auto own = time_left(it->second.lock_end, now); own && (!result || *own > *result)) result = own;
    }
    return result;
}

std::string lockout_text(Lockout::Duration remaining) {
    // 59.9 s shows as 59, and 0.4 s as 1 instead of 0.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
    return fmt::format("gesperrt für {} s", std::max<decltype(seconds)>(seconds, 1));
}

}  // namespace kestavon::security
