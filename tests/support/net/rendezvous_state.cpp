/*
 * Stores devices in an SQLite file and sorts every failure into refused, in use or I/O, which
 * decides what a caller may do with the file. Opening runs in one exclusive transaction that
 * either checks an existing file and loads its devices or creates the layout; put then writes one
 * device per call. A failed open closes its handle before returning, so the caller can pass a
 * refused path to set_aside_state_file and open it again as a new file.
 */
#include "support/net/rendezvous_state.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

#include "identity/device_id.h"

namespace kestavon::testsupport {
namespace {

// "KSRV": tells this server's file from any other SQLite database.
constexpr std::int64_t kApplicationId = 0x4B535256;
// create_layout repeats this number in its SQL text, so the two must be changed together.
// read_existing refuses any other value, lower or higher.
constexpr std::int64_t kLayout = 1;

using Kind = StateFileError::Kind;

// How a failed SQLite call is to be read. `fallback` is what an error of the
// statement itself means at that point (a missing table in a file that
// claims to be ours is a refusal; a failed write is I/O).
Kind kind_of(int rc, Kind fallback) {
    // Extended result codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY, so it reads as InUse.
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT: return Kind::Refused;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return Kind::InUse;
        case SQLITE_ERROR:
        case SQLITE_MISMATCH:
        case SQLITE_CONSTRAINT: return fallback;
        // A full disk, missing permission or a failed read lands here: these say nothing against
        // the content of the file.
        default: return Kind::Io;
    }
}

// sqlite3_errmsg describes the latest call on the connection, so this must run before db is used
// again. Without a handle the text comes from the code alone.
StateFileError sqlite_error(sqlite3* db, int rc, Kind fallback) {
    const Kind kind = kind_of(rc, fallback);
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_NOTADB) text = "keine SQLite-Datenbank";
    if ((rc & 0xff) == SQLITE_CORRUPT) text = "beschädigt: " + text;
    return {kind, text};
}

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : rc_(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)) {}
    // Finalizing a null statement does nothing, so a failed prepare needs no special case.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    int prepared() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    // Must stay declared before rc_: members are initialised in this order, and the prepare call
    // in the initialiser of rc_ writes stmt_. The other way round, the nullptr would overwrite the
    // prepared handle.
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

// The text may hold several statements; sqlite3_exec stops at the first that fails, and those
// before it keep their effect unless a surrounding transaction is rolled back.
rt::Result<void, StateFileError> exec(sqlite3* db, const char* sql, Kind fallback) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rt::err(sqlite_error(db, rc, fallback));
    return rt::ok<StateFileError>();
}

rt::Result<std::int64_t, StateFileError> pragma_number(sqlite3* db, const char* sql) {
    Statement s(db, sql);
    if (s.prepared() != SQLITE_OK) return rt::err(sqlite_error(db, s.prepared(), Kind::Refused));
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) return rt::err(sqlite_error(db, rc, Kind::Refused));
    return sqlite3_column_int64(s.get(), 0);
}

// SQLite reads pages lazily: a file cut short or overwritten in the middle
// is only noticed by reading all of it.
rt::Result<void, StateFileError> check_integrity(sqlite3* db) {
    Statement s(db, "PRAGMA quick_check");
    if (s.prepared() != SQLITE_OK) return rt::err(sqlite_error(db, s.prepared(), Kind::Refused));
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) return rt::err(sqlite_error(db, rc, Kind::Refused));
    // quick_check answers with a single row "ok" or with rows naming problems, so the first row
    // decides. A null text becomes an empty verdict and is refused as well.
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    const std::string verdict = first ? first : "";
    if (verdict != "ok") return rt::err(StateFileError(Kind::Refused, "beschädigt: " + verdict));
    return rt::ok<StateFileError>();
}

std::optional<StoredDevice> device_of_row(sqlite3_stmt* row) {
    // SQLite columns do not enforce their declared type, and the column getters would quietly
    // convert a wrong one, for instance text to 0. The types are asked first because they are
    // undefined after a conversion.
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || sqlite3_column_type(row, 1) != SQLITE_BLOB ||
        sqlite3_column_type(row, 2) != SQLITE_TEXT || sqlite3_column_type(row, 3) != SQLITE_INTEGER ||
        sqlite3_column_type(row, 4) != SQLITE_TEXT)
        return std::nullopt;
    const std::int64_t id = sqlite3_column_int64(row, 0);
    const std::int64_t os = sqlite3_column_int64(row, 3);
    // SQLite integers are signed 64-bit, so the ranges are checked before the narrowing casts: an
    // os of 2147483648 is one too many for int32 and makes the row invalid.
    if (id < 0 || !identity::check_device_id(static_cast<std::uint64_t>(id)) ||
        os < std::numeric_limits<std::int32_t>::min() || os > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    StoredDevice d;
    d.id = static_cast<std::uint64_t>(id);
    d.os = static_cast<std::int32_t>(os);
    const auto* key = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 1));
    // The length must match exactly before the copy below, which reads d.key.size() bytes.
    if (sqlite3_column_bytes(row, 1) != static_cast<int>(d.key.size()) || !key) return std::nullopt;
    std::copy(key, key + d.key.size(), d.key.begin());
    // Taking the byte count instead of stopping at a terminator keeps names with embedded zero
    // bytes whole.
    d.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 2)),
                  static_cast<std::size_t>(sqlite3_column_bytes(row, 2)));
    d.core_version.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 4)),
                          static_cast<std::size_t>(sqlite3_column_bytes(row, 4)));
    return d;
}

rt::Result<std::vector<StoredDevice>, StateFileError> read_devices(sqlite3* db) {
    Statement s(db, "SELECT id, key, name, os, core_version FROM devices ORDER BY id");
    if (s.prepared() != SQLITE_OK) return rt::err(sqlite_error(db, s.prepared(), Kind::Refused));
    std::vector<StoredDevice> out;
    for (;;) {
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return rt::err(sqlite_error(db, rc, Kind::Refused));
        auto d = device_of_row(s.get());
        // One invalid row refuses the whole file; skipping it would lose a device ID that has
        // already been handed out.
        if (!d)
            return rt::err(StateFileError(
                Kind::Refused,
                "ungültiger Eintrag (Device-ID " + std::to_string(sqlite3_column_int64(s.get(), 0)) + ")"));
        out.push_back(std::move(*d));
    }
    return out;
}

// Reads a file that claims to exist already; the caller holds the lock.
rt::Result<std::vector<StoredDevice>, StateFileError> read_existing(sqlite3* db) {
    // The marks are compared before the integrity check, so another program's database is reported
    // as such without being read through. A database that sets no application_id reports 0 and
    // fails here.
    auto app = pragma_number(db, "PRAGMA application_id");
    if (!app) return rt::err(std::move(app).error());
    if (*app != kApplicationId)
        return rt::err(StateFileError(Kind::Refused, "keine Zustandsdatei eines Rendezvous-Servers"));
    auto layout = pragma_number(db, "PRAGMA user_version");
    if (!layout) return rt::err(std::move(layout).error());
    if (*layout != kLayout)
        return rt::err(StateFileError(Kind::Refused, "unbekanntes Format " + std::to_string(*layout)));
    // Comes before the rows are read, so that damage is reported as damage and not as an invalid
    // entry.
    if (auto intact = check_integrity(db); !intact) return rt::err(std::move(intact).error());
    return read_devices(db);
}

// Runs inside the transaction of open, so the marks and the table appear together or not at all.
rt::Result<void, StateFileError> create_layout(sqlite3* db) {
    return exec(db,
                "PRAGMA application_id = 1263751766;"
                "PRAGMA user_version = 1;"
                "CREATE TABLE devices (id INTEGER PRIMARY KEY, key BLOB NOT NULL, name TEXT NOT NULL,"
                " os INTEGER NOT NULL, core_version TEXT NOT NULL);",
                Kind::Io);
}
// The SQL text needs the number in decimal; this keeps it equal to the constant.
static_assert(kApplicationId == 1263751766);

// Gives 16 characters such as "YYYYMMDDThhmmssZ", without colons and sorting by time. Two calls
// within one second give the same text.
std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// SQLite's companions of a database file: a rollback journal left by a
// crash is applied to whatever file next has this name.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

}  // namespace

// The messages are German, with the detail appended: an empty file yields "Zustandsdatei
// abgelehnt: leer".
std::string StateFileError::message() const {
    switch (kind_) {
        case Kind::Refused: return "Zustandsdatei abgelehnt: " + detail_;
        case Kind::InUse: return "Zustandsdatei wird von einem anderen Prozess benutzt: " + detail_;
        case Kind::Io: return "Zustandsdatei nicht lesbar oder schreibbar: " + detail_;
    }
    return detail_;
}

rt::Result<std::unique_ptr<RendezvousStateFile>, StateFileError> RendezvousStateFile::open(
    const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link, even a dangling one, counts as
    // existing and is refused as not a regular file.
    const auto status = std::filesystem::symlink_status(path, ec);
    // Has to be settled before sqlite3_open_v2, which creates a missing file and would make a new
    // one look old.
    const bool existed = std::filesystem::exists(status);
    if (existed && !std::filesystem::is_regular_file(status))
        return rt::err(StateFileError(Kind::Refused, "keine gewöhnliche Datei"));
    // SQLite takes an empty file for an empty database; ours never is one, so
    // an empty file is what is left of one that was cut short.
    if (existed && std::filesystem::file_size(path, ec) == 0 && !ec)
        return rt::err(StateFileError(Kind::Refused, "leer"));

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite usually hands out a handle even when opening fails. Wrapping it before rc is looked
    // at lets the destructor close it on each return below.
    std::unique_ptr<RendezvousStateFile> file(new RendezvousStateFile(path, db));
    if (rc != SQLITE_OK) return rt::err(sqlite_error(db, rc, Kind::Io));
    sqlite3_extended_result_codes(db, 1);

    // The locking mode must be set before the transaction, or COMMIT would give the lock up. A
    // file that is no database is still Refused whichever statement notices it, because kind_of
    // uses the Io fallback just for errors of the statement itself.
    if (auto r = exec(db, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA synchronous = FULL;", Kind::Io); !r)
        return rt::err(std::move(r).error());
    // The exclusive lock is taken here and, in this locking mode, kept until
    // the file is closed.
    if (auto r = exec(db, "BEGIN EXCLUSIVE", Kind::Io); !r) return rt::err(std::move(r).error());
    if (existed) {
        auto devices = read_existing(db);
        if (!devices) return rt::err(std::move(devices).error());
        file->loaded_ = std::move(*devices);
    } else if (auto r = create_layout(db); !r) {
        return rt::err(std::move(r).error());
    }
    // A return before this point leaves the transaction open, and closing the handle rolls it
    // back, so a refused file keeps its content.
    if (auto r = exec(db, "COMMIT", Kind::Io); !r) return rt::err(std::move(r).error());
    return file;
}

RendezvousStateFile::~RendezvousStateFile() {
    // Closing releases the exclusive lock; a null handle is accepted.
    sqlite3_close_v2(db_);
}

// Outside a transaction the single statement commits itself. On a known ID the key is left out of
// the update: if 5 is stored with key A, putting 5 with key B and a new name keeps A and changes
// the name. devices() does not reflect the change.
rt::Result<void, StateFileError> RendezvousStateFile::put(const StoredDevice& device) {
    Statement s(db_,
                "INSERT INTO devices (id, key, name, os, core_version) VALUES (?1, ?2, ?3, ?4, ?5)"
                " ON CONFLICT (id) DO UPDATE SET name = excluded.name, os = excluded.os,"
                " core_version = excluded.core_version");
    if (s.prepared() != SQLITE_OK) return rt::err(sqlite_error(db_, s.prepared(), Kind::Io));
    // The ID must fit in 63 bits: a larger one would turn negative here, and device_of_row refuses
    // negative IDs.
    sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(device.id));
    // Parameters count from 1, whereas the result columns in device_of_row count from 0.
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_blob(s.get(), 2, device.key.data(), static_cast<int>(device.key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 3, device.name.data(), static_cast<int>(device.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 4, device.os);
    sqlite3_bind_text(s.get(), 5, device.core_version.data(), static_cast<int>(device.core_version.size()),
                      SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) return rt::err(sqlite_error(db_, rc, Kind::Io));
    return rt::ok<StateFileError>();
}

// The file must be closed first, since an open connection would go on using the moved file.
rt::Result<std::filesystem::path, StateFileError> set_aside_state_file(const std::filesystem::path& path) {
    const std::string base = path.string() + ".damaged-" + utc_stamp();
    std::filesystem::path target = base;
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(target, ec)); ++n) {
        // The plain name is tried first, then "-1" to "-100"; when "-100" is taken too, n is 101
        // and the search gives up. The search matters because rename replaces an existing file on
        // POSIX systems.
        if (n > 100) return rt::err(StateFileError(Kind::Io, "kein freier Name neben " + path.string()));
        target = base + "-" + std::to_string(n);
    }
    std::filesystem::rename(path, target, ec);
    if (ec) return rt::err(StateFileError(Kind::Io, path.string() + ": " + ec.message()));
    for (const char* suffix : kCompanions) {
        // Each companion gets the new database name plus its old suffix, so SQLite still finds a
        // journal that belongs to the file set aside.
        const std::filesystem::path companion = path.string() + suffix;
        // A companion that does not exist is normal, not an error.
        if (!std::filesystem::exists(std::filesystem::symlink_status(companion, ec))) continue;
        std::filesystem::rename(companion, target.string() + suffix, ec);
        if (ec) return rt::err(StateFileError(Kind::Io, companion.string() + ": " + ec.message()));
    }
    return target;
}

}  // namespace kestavon::testsupport
