#pragma once
// The web engine writes localStorage to its database in batches, seconds
// apart; what is still pending when the profile is deleted is written on the
// engine's own threads afterwards, and the database is closed once it is.
// An exit before that loses the last changes (a theme chosen just before
// "Beenden"). The close shows as the database's LOCK file being closed: the
// database keeps it open, and nothing else opens it.

#include <chrono>
#include <filesystem>

namespace kestavon::desktop::qt {

enum class StorageClose {
    Closed,    // not open in this process (any more), or never created
    TimedOut,  // still open when the limit passed
    Unwatched  // the close cannot be watched (no inotify); nothing was waited for
};

// Main thread. Runs the event loop (without user input) until this process
// no longer holds `lock_file` open, at most `limit`.
StorageClose wait_for_storage_close(const std::filesystem::path& lock_file, std::chrono::milliseconds limit);

}  // namespace kestavon::desktop::qt
