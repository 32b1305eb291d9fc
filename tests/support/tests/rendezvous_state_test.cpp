// The rendezvous server's state file and the registry on top of it: devices
// that outlive a reopening, files that must not be trusted (empty, cut
// short, overwritten, another program's, a later layout, crafted rows), a
// second opener, and the IDs the registry hands out.

#include "support/net/rendezvous_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "identity/device_id.h"
#include "identity/device_key.h"
#include "protocol/constants.h"
#include "protocol/version.h"
#include "support/general/temp_dir.h"
#include "support/net/rendezvous_registry.h"

namespace kestavon::testsupport {
namespace {

using Kind = StateFileError::Kind;

// A key made of one repeated byte. Different bytes give different keys, and a test can name the
// same key again later without having kept it.
identity::PublicKey key_of(std::uint8_t b) {
    identity::PublicKey k{};
    k.fill(b);
    return k;
}

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened reads as an empty
// string, so a caller that must tell a missing file from an empty one has to check for it
// separately.
std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// The temporary stream is closed at the end of the statement, so the bytes have reached the file
// before the next call opens it. Earlier content is dropped.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs SQL on a file as another program would, outside the state file's
// checks.
void raw_sql(const std::filesystem::path& p, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    char* why = nullptr;
    // The result is checked with EXPECT, not ASSERT, so that the message and the connection are
    // released even when the SQL fails.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &why);
    EXPECT_EQ(rc, SQLITE_OK) << (why ? why : "");
    sqlite3_free(why);
    sqlite3_close(db);
}

// A valid state file of `n` devices, large enough to span many pages:
// written in one transaction, as one put per device would take one commit to
// disk each.
void valid_file(const std::filesystem::path& p, int n) {
    // The state file creates its own table and marks here. The opened object is a temporary that
    // lets go of the file at the end of this statement, before raw_sql opens it.
    ASSERT_TRUE(RendezvousStateFile::open(p));
    std::string sql = "BEGIN;";
    for (int i = 0; i < n; ++i) {
        // The step keeps the payloads distinct and within eight digits: the 400th is 10,000,000 +
        // 399 * 7919 = 13,159,681. The cast comes before the multiplication, so the product is
        // formed in 64 bits.
        const auto id = device_id_from_payload(10'000'000 + static_cast<std::uint64_t>(i) * 7919);
        // Key, name and version alone take 32 + 40 + 5 = 77 bytes, so 400 rows need at least
        // 30,800 bytes, more than seven pages of 4096. Cases that damage the third page or cut the
        // file after it rely on that size.
        sql += "INSERT INTO devices VALUES (" + std::to_string(id) + ", randomblob(32), '" + std::string(40, 'n') +
               "', 1, '0.1.0');";
    }
    raw_sql(p, sql + "COMMIT;");
    // Opening the file again shows that rows written past the state file's checks still pass them.
    // A refusal after later damage is then due to the damage and not to this setup.
    auto check = RendezvousStateFile::open(p);
    ASSERT_TRUE(check) << check.error().message();
    ASSERT_EQ((*check)->devices().size(), static_cast<std::size_t>(n));
}

protocol::RegisterDevice registration(const std::string& name) {
    protocol::RegisterDevice r;
    *r.mutable_protocol_version() = protocol::own_version();
    r.set_name(name);
    r.set_os(protocol::OWN_OS);
    r.set_core_version(std::string(protocol::CORE_VERSION));
    return r;
}
// The message carries only the ID a device claims. The key that has to match it is passed to
// on_announce separately, which lets a test pair an ID with the wrong key.
protocol::Announce announcement(std::uint64_t id, const std::string& name) {
    protocol::Announce a;
    *a.mutable_protocol_version() = protocol::own_version();
    a.mutable_device_id()->set_value(id);
    a.set_name(name);
    a.set_os(protocol::OWN_OS);
    a.set_core_version(std::string(protocol::CORE_VERSION));
    return a;
}
const asio::ip::udp::endpoint kFrom{asio::ip::make_address("127.0.0.1"), 4000};

TEST(RendezvousStateFile, DevicesAndTheirLatestDescriptionOutliveTheFile) {
    TempDir dir;
    const auto path = dir / "rendezvous.db";
    // These literals need a correct check digit, as rows are checked on opening: 123456782 passes,
    // while 123456781 is refused in a test below.
    const StoredDevice laptop{123456782, key_of(1), "Laptop", 1, "0.1.0"};
    const StoredDevice office{100000009, key_of(2), "Büro", 1, "0.1.0"};
    {
        // The block ends the life of this object before the file is opened again; while it is
        // still held, a second open reports InUse.
        auto file = RendezvousStateFile::open(path);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_TRUE((*file)->devices().empty());
        ASSERT_TRUE((*file)->put(laptop));
        ASSERT_TRUE((*file)->put(office));
        // A new description of a stored ID replaces the description, never
        // the key the ID is bound to.
        ASSERT_TRUE((*file)->put({100000009, key_of(9), "Werkstatt", 2, "0.2.0"}));
    }
    auto again = RendezvousStateFile::open(path);
    ASSERT_TRUE(again) << again.error().message();
    // The expected order is by ascending ID, not by insertion: 100000009 comes first although the
    // laptop was put before it. Its key is still key_of(2), not the key_of(9) sent with the new
    // description.
    EXPECT_EQ((*again)->devices(),
              (std::vector<StoredDevice>{{100000009, key_of(2), "Werkstatt", 2, "0.2.0"}, laptop}));
}

TEST(RendezvousStateFile, ASecondOpenerIsRefusedAndTheFileLeftAsItWas) {
    TempDir dir;
    const auto path = dir / "rendezvous.db";
    valid_file(path, 3);
    auto first = RendezvousStateFile::open(path);
    ASSERT_TRUE(first) << first.error().message();
    auto second = RendezvousStateFile::open(path);
    ASSERT_FALSE(second);
    // A busy file has a kind of its own, apart from Refused, so that a caller need not set aside a
    // file that is merely in use.
    EXPECT_EQ(second.error().kind(), Kind::InUse) << second.error().message();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(second.error().message().rfind("Zustandsdatei wird von einem anderen Prozess benutzt: ", 0),
              0u);
    // Destroying the first object releases the file while the result around it lives on. The third
    // open then finds the same three devices.
    first.value().reset();
    auto third = RendezvousStateFile::open(path);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ((*third)->devices().size(), 3u);
}

TEST(RendezvousStateFile, FilesThatCannotBeTrustedAreRefusedAndCanBeSetAside) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* detail;  // the start of the refusal's detail
    };
    // Builds a maker for one size. The 400 devices make the file longer than either cut, as
    // resize_file would otherwise extend it. 60 bytes end inside SQLite's 100-byte header; 3 *
    // 4096 leaves the header and whole pages, but fewer than the database had.
    const auto cut_to = [](std::uintmax_t size) {
        return [size](const std::filesystem::path& p) {
            valid_file(p, 400);
            std::filesystem::resize_file(p, size);
        };
    };
    const Case cases[] = {
        {"empty", [](const auto& p) { write_bytes(p, ""); }, "leer"},
        {"text", [](const auto& p) { write_bytes(p, "listening 127.0.0.1:21116\n"); },
         "keine SQLite-Datenbank"},
        {"cut inside the header", cut_to(60), "beschädigt"},
        {"cut after the first pages", cut_to(3 * 4096), "beschädigt"},
        {"a page overwritten",
         [](const auto& p) {
             valid_file(p, 400);
             // Opening for both reading and writing keeps the existing content; output alone would
             // truncate it. The write starts at byte 8192, the third page, so the header stays
             // intact and the damage shows only further in.
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(2 * 4096);
             const std::string junk(4096, '\xa5');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         "beschädigt"},
        {"another program's database",
         [](const auto& p) { raw_sql(p, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x');"); },
         "keine Zustandsdatei eines Rendezvous-Servers"},
        {"a later layout",
         [](const auto& p) {
             valid_file(p, 1);
             // The rows stay valid, so the layout number alone has to cause the refusal.
             raw_sql(p, "PRAGMA user_version = 2;");
         },
         "unbekanntes Format 2"},
        {"ours by its marks, without the table",
         [](const auto& p) {
             valid_file(p, 0);
             raw_sql(p, "DROP TABLE devices;");
         },
         "no such table"},
        {"an ID with a wrong check digit",
         [](const auto& p) {
             valid_file(p, 0);
             // One below the valid 123456782, with the other columns well formed, so that only the
             // check digit can be at fault.
             raw_sql(p, "INSERT INTO devices VALUES (123456781, zeroblob(32), 'x', 1, '0.1.0');");
         },
         "ungültiger Eintrag (Device-ID 123456781)"},
        {"a key of 31 bytes",
         [](const auto& p) {
             valid_file(p, 0);
             raw_sql(p, "INSERT INTO devices VALUES (123456782, zeroblob(31), 'x', 1, '0.1.0');");
         },
         "ungültiger Eintrag"},
        {"a name that is no text",
         [](const auto& p) {
             valid_file(p, 0);
             // A blob literal, which SQLite stores as a blob even in a text column, so the stored
             // type has to be checked.
             raw_sql(p, "INSERT INTO devices VALUES (123456782, zeroblob(32), X'00ff', 1, '0.1.0');");
         },
         "ungültiger Eintrag"},
        {"an OS code beyond 32 bits",
         [](const auto& p) {
             valid_file(p, 0);
             // This is 2^32 + 1. Cut to 32 bits it would become 1, the code used by the valid
             // rows, so the range must be checked before narrowing.
             raw_sql(p, "INSERT INTO devices VALUES (123456782, zeroblob(32), 'x', 4294967297, '0.1.0');");
         },
         "ungültiger Eintrag"},
        {"a folder in its place", [](const auto& p) { std::filesystem::create_directory(p); },
         "keine gewöhnliche Datei"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "rendezvous.db";
        c.make(path);
        // Taken after the damage and before the open, so a later difference can only come from the
        // open. A folder has no bytes to compare.
        const auto before = std::filesystem::is_regular_file(path) ? bytes_of(path) : "";
        auto opened = RendezvousStateFile::open(path);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind(), Kind::Refused) << c.name << ": " << opened.error().message();
        // Only the start is compared, as the detail may go on with more specific text.
        EXPECT_EQ(opened.error().detail().rfind(c.detail, 0), 0u)
            << c.name << ": " << opened.error().message();
        EXPECT_EQ(opened.error().message(), "Zustandsdatei abgelehnt: " + opened.error().detail()) << c.name;
        // Refusing did not write to it.
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(bytes_of(path), before) << c.name;
        }

        auto aside = set_aside_state_file(path);
        ASSERT_TRUE(aside) << c.name << ": " << aside.error().message();
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        EXPECT_EQ(aside->string().rfind(path.string() + ".damaged-", 0), 0u) << c.name << ": " << *aside;
        if (std::filesystem::is_regular_file(*aside)) {
            EXPECT_EQ(bytes_of(*aside), before) << c.name;
        }
        // A missing file is created, whereas an existing empty one is refused. Moving the old file
        // away is therefore what makes this open succeed.
        auto fresh = RendezvousStateFile::open(path);
        ASSERT_TRUE(fresh) << c.name << ": " << fresh.error().message();
        EXPECT_TRUE((*fresh)->devices().empty()) << c.name;
    }
}

TEST(RendezvousStateFile, SettingAsideTakesTheJournalAlongAndNeverOverwritesAnEarlierOne) {
    TempDir dir;
    const auto path = dir / "rendezvous.db";
    write_bytes(path, "first");
    // SQLite finds a rollback journal by the database's name plus this suffix. Left behind, it
    // could be taken for the journal of a new database at the same path; moved along, it still
    // matches its own file.
    write_bytes(path.string() + "-journal", "journal of the first");
    auto first = set_aside_state_file(path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
    EXPECT_EQ(bytes_of(first->string() + "-journal"), "journal of the first");

    // Refused again within the same second: a name of its own.
    write_bytes(path, "second");
    auto second = set_aside_state_file(path);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(bytes_of(*first), "first");
    EXPECT_EQ(bytes_of(*second), "second");
}

TEST(RendezvousRegistry, IdsAreValidDistinctAndSpreadOverTheWholeRangeInNoOrder) {
    RendezvousRegistry registry({}, identity::DeviceKey::generate());
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 1000; ++i) {
        // A new key each time makes every registration a different device.
        auto reply =
            registry.on_register(identity::DeviceKey::generate().public_key(), registration("Gerät"));
        ASSERT_TRUE(reply.has_registered()) << i;
        ids.push_back(reply.registered().device_id().value());
    }
    for (auto id : ids) {
        EXPECT_TRUE(identity::check_device_id(id)) << id;
        EXPECT_GE(id, 100'000'000u);
        EXPECT_LE(id, 999'999'999u);
    }
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
    // Drawn uniformly, about half of the steps go up; counting up, every
    // one does. Ten standard deviations either side.
    std::size_t up = 0;
    // 1000 IDs make 999 steps. The mean is 499.5 and the standard deviation is the root of 1001 /
    // 12, about 9.1, so the bounds below hardly ever fail by chance.
    for (std::size_t i = 1; i < ids.size(); ++i) up += ids[i] > ids[i - 1] ? 1 : 0;
    EXPECT_GT(up, 400u);
    EXPECT_LT(up, 600u);
    // Both ends of the range are reached: no fixed start counted from.
    EXPECT_LT(*std::min_element(ids.begin(), ids.end()), 200'000'000u);
    // This is the top ninth of the range. 1000 uniform draws would all miss it with a chance of
    // (8/9)^1000, below 10^-50; the lowest ninth above is alike.
    EXPECT_GT(*std::max_element(ids.begin(), ids.end()), 900'000'000u);
}

TEST(RendezvousRegistry, AFullRegistryRefusesFurtherRegistrations) {
    RendezvousOptions options;
    options.max_devices = 3;
    RendezvousRegistry registry(options, identity::DeviceKey::generate());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            registry.on_register(key_of(static_cast<std::uint8_t>(i)), registration("x")).has_registered());
    // A key not among the three registered, so it would need a fourth place.
    const auto refused = registry.on_register(key_of(7), registration("x"));
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error().code(), protocol::ERROR_CODE_RATE_LIMITED);
    EXPECT_EQ(registry.device_ids().size(), 3u);
}

TEST(RendezvousRegistry, WithAStateFileARestartedRegistryKnowsEveryIdByItsKeyOnly) {
    TempDir dir;
    const auto path = dir / "rendezvous.db";
    std::uint64_t laptop = 0, office = 0;
    {
        auto file = RendezvousStateFile::open(path);
        ASSERT_TRUE(file);
        // The registry takes over the file and holds it until the block ends, which frees it for
        // the second open.
        RendezvousRegistry registry({}, identity::DeviceKey::generate(), std::move(*file));
        laptop = registry.on_register(key_of(1), registration("Laptop")).registered().device_id().value();
        office = registry.on_register(key_of(2), registration("Büro")).registered().device_id().value();
        // A renamed device is stored under its new name.
        ASSERT_TRUE(
            registry.on_announce(key_of(2), kFrom, announcement(office, "Werkstatt"), 1).has_announce_ack());
    }
    auto file = RendezvousStateFile::open(path);
    ASSERT_TRUE(file) << file.error().message();
    // The server gets a new key of its own here, so the stored devices are shown not to depend on
    // the old one.
    RendezvousRegistry registry({}, identity::DeviceKey::generate(), std::move(*file));
    // The IDs are drawn at random, so either device may have the lower one; the list is expected
    // in ascending order.
    EXPECT_EQ(registry.device_ids(),
              (std::vector<std::uint64_t>{std::min(laptop, office), std::max(laptop, office)}));
    // The stranger knows the right ID and name but holds another key, and that alone must fail.
    const auto stranger = registry.on_announce(key_of(3), kFrom, announcement(office, "Werkstatt"), 1);
    ASSERT_TRUE(stranger.has_error());
    EXPECT_EQ(stranger.error().code(), protocol::ERROR_CODE_AUTH_FAILED);
    ASSERT_TRUE(
        registry.on_announce(key_of(2), kFrom, announcement(office, "Werkstatt"), 2).has_announce_ack());

    // The laptop has not announced itself since: what the target learns of
    // it came back from the file.
    protocol::ConnectRequest request;
    request.mutable_target()->set_value(office);
    auto intro = registry.on_connect_request(key_of(1), kFrom, request, 0);
    ASSERT_TRUE(intro.reply.has_peer_offer());
    // The reply tells the requester about the target, and the push tells the target about the
    // requester.
    EXPECT_EQ(intro.reply.peer_offer().peer().name(), "Werkstatt");
    EXPECT_EQ(intro.push.peer_offer().peer().name(), "Laptop");
    EXPECT_EQ(intro.push.peer_offer().peer().id().value(), laptop);
    EXPECT_TRUE(registry.on_announce(key_of(1), kFrom, announcement(laptop, "Laptop"), 3).has_announce_ack());
}

}  // namespace
}  // namespace kestavon::testsupport
