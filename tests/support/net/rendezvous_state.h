#pragma once
// The part of the rendezvous server's registry that a restart must not lose:
// every device ID handed out, with the key it is bound to and the device's
// latest description. Kept in an SQLite database that this server marks as
// its own (application_id, user_version), so that a file of another program
// or one damaged from outside is told apart from a valid one before anything
// is written to it.
//
// SQLite's journal makes every write all or nothing; each write is committed
// (synchronous=FULL) before its caller answers the device. The file is held
// with an exclusive lock for as long as it is open, so a second server cannot
// hand out IDs from the same registry.
//
// Not thread-safe: the registry calls it under its own mutex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "identity/public_key.h"
#include "runtime/result.h"

struct sqlite3;

namespace kestavon::testsupport {

struct StoredDevice {
    std::uint64_t id = 0;
    identity::PublicKey key{};
    std::string name;
    std::int32_t os = 0;
    std::string core_version;

    bool operator==(const StoredDevice&) const = default;
};

class StateFileError {
public:
    enum class Kind {
        // The file is empty, not an SQLite database, another program's, of a
        // newer layout or damaged: nothing of it can be trusted, and the
        // caller may set it aside (set_aside_state_file) and start afresh.
        Refused,
        // Another process holds the file: it is valid, and must not be
        // touched.
        InUse,
        // Reading or writing failed (permissions, a full disk): the file may
        // well be valid.
        Io,
    };
    StateFileError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;

private:
    Kind kind_;
    std::string detail_;
};

class RendezvousStateFile {
public:
    // Opens the file, creating an empty registry when it does not exist, and
    // reads every device in it (`devices()`).
    static rt::Result<std::unique_ptr<RendezvousStateFile>, StateFileError> open(
        const std::filesystem::path& path);
    ~RendezvousStateFile();
    RendezvousStateFile(const RendezvousStateFile&) = delete;
    RendezvousStateFile& operator=(const RendezvousStateFile&) = delete;

    // What the file held when it was opened.
    const std::vector<StoredDevice>& devices() const { return loaded_; }

    // Stores a new device, or replaces the description of one already stored
    // (its key stays what it was). Committed to disk when it returns ok.
    rt::Result<void, StateFileError> put(const StoredDevice& device);

    const std::filesystem::path& path() const { return path_; }

private:
    RendezvousStateFile(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}

    std::filesystem::path path_;
    sqlite3* db_;
    std::vector<StoredDevice> loaded_;
};

// Moves a refused state file out of the way, with the journal files SQLite
// keeps beside it (which would otherwise be applied to the new file), to
// "<path>.damaged-<UTC time>[-n]". Returns the name it now has.
rt::Result<std::filesystem::path, StateFileError> set_aside_state_file(const std::filesystem::path& path);

}  // namespace kestavon::testsupport
