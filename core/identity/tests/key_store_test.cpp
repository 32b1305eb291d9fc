// What every key store must do, run against the file store and the memory
// store alike.

#include "identity/key_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "identity/data_dir.h"
#include "identity/os_key_store.h"
#include "identity/volatile_key_store.h"
#include "support/general/temp_dir.h"

namespace kestavon::identity {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One store under test: a label for the test name and a factory. The factory gets a scratch
// folder, which the memory store ignores, and returns null if it cannot build the store.
struct StoreKind {
    const char* name;
    std::function<std::unique_ptr<KeyStore>(const std::filesystem::path& data)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const StoreKind& k, std::ostream* os) {
    *os << k.name;
}

// Every TEST_P below runs once per StoreKind, each time with a new folder and a new store, so no
// entries carry over from one test to the next.
class KeyStoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        store_ = GetParam().make(tmp_.path());
        // A fatal failure in SetUp keeps the test body from running, so store() never dereferences
        // a null pointer.
        ASSERT_NE(store_, nullptr);
    }
    KeyStore& store() { return *store_; }

    // Declared before store_ and therefore destroyed after it: the folder outlives the store that
    // works in it.
    testsupport::TempDir tmp_;
    std::unique_ptr<KeyStore> store_;
};

// A missing entry and an empty one both become empty Bytes, so tests that must tell them apart
// check has_value() themselves.
Bytes bytes_of(const std::optional<SecretBytes>& s) {
    return s ? Bytes(s->begin(), s->end()) : Bytes{};
}

TEST_P(KeyStoreContract, AnEmptyStoreHasNothingAndThatIsNoError) {
    auto key = store().load_secret_key();
    auto id = store().load_device_id();
    auto name = store().load_device_name();
    auto secret = store().load_secret("access_password");
    ASSERT_TRUE(key.ok() && id.ok() && name.ok() && secret.ok());
    EXPECT_FALSE(key->has_value());
    EXPECT_FALSE(id->has_value());
    EXPECT_FALSE(name->has_value());
    EXPECT_FALSE(secret->has_value());
    // Deleting is idempotent: removing an entry that was never there reports success, both for the
    // device ID and for a named secret, where nullopt means delete.
    EXPECT_TRUE(store().delete_device_id().ok());
    EXPECT_TRUE(store().store_secret("never_stored", std::nullopt).ok());
}

TEST_P(KeyStoreContract, EveryEntryReadsBackTheLastValueStored) {
    const Bytes seed1(32, 0x11), seed2 = {1, 2, 3};  // any length is kept as it is
    ASSERT_TRUE(store().store_secret_key(seed1).ok());
    ASSERT_TRUE(store().store_secret_key(seed2).ok());
    EXPECT_EQ(bytes_of(*store().load_secret_key()), seed2);

    ASSERT_TRUE(store().store_device_id(123456782).ok());
    // The store keeps the number as it is: UINT64_MAX is no valid device ID, yet it must read back
    // unchanged. It also shows that all 64 bits survive.
    ASSERT_TRUE(store().store_device_id(UINT64_MAX).ok());
    EXPECT_EQ(*store().load_device_id(), std::optional<std::uint64_t>(UINT64_MAX));
    ASSERT_TRUE(store().delete_device_id().ok());
    EXPECT_EQ(*store().load_device_id(), std::nullopt);

    // The empty name sits between two others to show that it replaces the earlier value and reads
    // back as a stored empty string, not as a missing entry.
    for (const char* name : {"Büro-PC", "", "laptop"}) {
        ASSERT_TRUE(store().store_device_name(name).ok());
        EXPECT_EQ(*store().load_device_name(), std::optional<std::string>(name));
    }
}

TEST_P(KeyStoreContract, NamedSecretsAreSeparateAndDeletable) {
    const Bytes password = {'g', 'e', 'h', 'e', 'i', 'm'}, token(200, 0x7E), empty;
    ASSERT_TRUE(store().store_secret(kAccessPasswordSecret, password).ok());
    ASSERT_TRUE(store().store_secret(kAccountTokenSecret, token).ok());
    ASSERT_TRUE(store().store_secret("empty", empty).ok());
    EXPECT_EQ(bytes_of(*store().load_secret(kAccessPasswordSecret)), password);
    EXPECT_EQ(bytes_of(*store().load_secret(kAccountTokenSecret)), token);
    auto stored_empty = store().load_secret("empty");
    ASSERT_TRUE(stored_empty.ok() && stored_empty->has_value()) << "an empty secret is no missing one";
    EXPECT_TRUE((*stored_empty)->empty());

    // Deleting one secret must leave the other alone, which the token check afterwards proves.
    ASSERT_TRUE(store().store_secret(kAccessPasswordSecret, std::nullopt).ok());
    EXPECT_FALSE(store().load_secret(kAccessPasswordSecret)->has_value());
    EXPECT_EQ(bytes_of(*store().load_secret(kAccountTokenSecret)), token);
    ASSERT_TRUE(store().store_secret(kAccessPasswordSecret, std::nullopt).ok()) << "deleting twice";
}

// Each writer's value identifies itself: writer w stores 64 + 64*w bytes, all equal to w + 1, so
// writer 2 stores 192 bytes of 3. Length and content together reveal a torn or mixed value. Nobody
// deletes the entry, and each thread stores before it reads, so a read that finds nothing is a
// failure as well.
TEST_P(KeyStoreContract, ConcurrentWritersLeaveOneWholeValue) {
    constexpr int kWriters = 4, kRounds = 25;
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const Bytes value(64 + 64 * static_cast<std::size_t>(w), static_cast<std::uint8_t>(w + 1));
            for (int r = 0; r < kRounds; ++r) {
                if (!store().store_secret("shared", value).ok()) failed = true;
                auto read = store().load_secret("shared");
                if (!read.ok() || !read->has_value()) {
                    failed = true;
                    continue;
                }
                // Whatever writer won, the value is one writer's, whole.
                const SecretBytes& got = **read;
                // The first byte names the writer. An empty value, or a first byte of 0, gives -1
                // and fails the range test before the length is computed from it.
                const int writer = got.empty() ? -1 : got[0] - 1;
                if (writer < 0 || writer >= kWriters ||
                    got.size() != 64 + 64 * static_cast<std::size_t>(writer) ||
                    std::any_of(got.begin(), got.end(), [&](std::uint8_t b) { return b != got[0]; })) {
                    failed = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // The threads only set the atomic flag; the single assertion runs after all of them have been
    // joined.
    EXPECT_FALSE(failed);
}

INSTANTIATE_TEST_SUITE_P(
    BothStores, KeyStoreContract,
    ::testing::Values(StoreKind{"File",
                                [](const std::filesystem::path& data) -> std::unique_ptr<KeyStore> {
                                    // key_store_dir creates the folder first, because the file
                                    // store does not make a missing folder when it writes. The
                                    // null on failure is caught in SetUp.
                                    auto dir = key_store_dir(data);
                                    if (!dir) return nullptr;
                                    return std::make_unique<OsKeyStore>(*dir);
                                }},
                      StoreKind{"Memory",
                                [](const std::filesystem::path&) -> std::unique_ptr<KeyStore> {
                                    return std::make_unique<VolatileKeyStore>();
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestavon::identity
