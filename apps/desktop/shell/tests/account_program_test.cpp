// The account commands that reach into the running program: the device
// claim signed with the core's device key, and the sign-out when the
// account address changes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "account/device_claim.h"
#include "account/tests/exchange_bed.h"
#include "identity/device_id.h"
#include "runtime/hex.h"
#include "shell/core_launch.h"
#include "support/account/account_service.h"
#include "support/security/forwarding_key_store.h"
#include "two_devices.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using testing::Device;
using testsupport::ForcedReply;

// Counts up from 123'456'780 and returns the first number check_device_id accepts, so the tests
// hold an id that passes that check without spelling its rule out here. The loop has no upper
// bound and ends only by finding one.
std::uint64_t some_device_id() {
    for (std::uint64_t n = 123'456'780;; ++n) {
        if (identity::check_device_id(n)) return n;
    }
}

// Writes into the key store of the running program, not through a command. The ASSERT needs a void
// function and on failure leaves only this helper; the calling test goes on.
void put_token(Device& d, const std::string& token) {
    ASSERT_TRUE(d.state()->key_store_handle->store_secret(identity::kAccountTokenSecret, identity::as_bytes(token)));
}

// Two tests in one: `loaded` is false when the store reports an error, `*loaded` is empty when it
// holds no token. Only a readable, present token gives true.
bool has_token(Device& d) {
    auto loaded = d.state()->key_store_handle->load_secret(identity::kAccountTokenSecret);
    return loaded && *loaded;
}

struct ClaimBed {
    // Declared first and so destroyed last, after the device and the service that were set up
    // beside it.
    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    std::unique_ptr<testsupport::AccountService> service = account::testing::start_service();
    std::unique_ptr<Device> device;

    // A device whose settings name the service, registered when asked.
    explicit ClaimBed(std::optional<std::uint64_t> device_id) {
        // The order matters: the device is built first because its data folder and its config are
        // needed below, and it starts only once the settings file and the id are in place. The
        // checks are EXPECTs because gtest's ASSERTs cannot be used in a constructor.
        device = std::make_unique<Device>(runtime, "Werkstatt", nullptr, testing::fast_core_timings());
        Settings s;
        s.api_url = service->base_url();
        EXPECT_TRUE(write_settings_file(device->data_dir() / "settings.json", s));
        if (device_id) {
            // The store is opened with the device's own environment, so the id goes where that
            // environment points. Without an id nothing is stored, and the device starts
            // unregistered.
            EXPECT_TRUE(open_key_store(device->config.env).store->store_device_id(*device_id));
        }
        EXPECT_TRUE(device->start());
    }
    // Runs before the members are destroyed: once join returns, no thread of the runtime is left
    // that could still use the device or the service.
    ~ClaimBed() {
        runtime.stop();
        runtime.join();
    }

    identity::PublicKey public_key() {
        // Asks the running core for its key, so the expected value does not come from the
        // service's own records. block_on holds the test's thread until the coroutine has ended,
        // which keeps the captured `this` valid.
        auto outcome = runtime.block_on([this]() -> asio::awaitable<identity::PublicKey> {
            const core::Core core = co_await current_core(*device->state());
            const core::AnnounceInfo info = co_await core.announce_info();
            co_return info.public_key;
        });
        return *outcome;
    }
};

TEST(AccountClaim, TheServiceVerifiesTheSignatureOfThisDeviceKey) {
    const std::uint64_t id = some_device_id();
    ClaimBed bed(id);
    auto& book = bed.service->book();
    const std::string account_id = book.add_account("claim@example.test", "passwort-passwort");
    put_token(*bed.device, book.issue_token("claim@example.test"));

    // Taken before the dispatch, as the lower bound for signed_at_ms. The upper bound further down
    // is 60'000 ms, one minute, later.
    const auto before = account::unix_millis(std::chrono::system_clock::now());
    const auto r = bed.device->dispatch("account_claim_this_device", "{}");
    ASSERT_TRUE(r.resolved) << r;
    EXPECT_EQ(json::parse(r.json)["device"]["device_id"], id);

    const auto devices = book.devices_of("claim@example.test");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["device_id"], id);
    EXPECT_EQ(devices[0]["name"], "Werkstatt");
    EXPECT_EQ(devices[0]["os"], "linux");
    const auto key = bed.public_key();
    EXPECT_EQ(devices[0]["public_key_hex"], rt::hex_lower(std::span<const std::uint8_t>(key)));

    const auto requests = bed.service->requests();
    // The book is filled and read in-process and the key comes from the core, so the two requests
    // are those of the command: first the account lookup, then the claim.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /v1/me");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /v1/devices/claim");
    const auto body = json::parse(requests[1].body);
    std::vector<std::string> keys;
    // nlohmann's json walks an object in sorted key order, so this list proves which keys are
    // there and that there are no others, but not the order in which they were sent. The check on
    // the raw text below looks at the order of the first two.
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"core_version", "device_id", "name", "os", "os_version",
                                              "public_key_hex", "signature_hex", "signed_at_ms"}));
    // The closing comma pins the whole number: an id that merely begins with the same digits would
    // not match.
    EXPECT_TRUE(requests[1].body.starts_with(R"({"core_version":"0.1.0","device_id":)" + std::to_string(id) + ","));
    EXPECT_EQ(body["os_version"], "");
    EXPECT_GE(body["signed_at_ms"].get<std::int64_t>(), before);
    EXPECT_LE(body["signed_at_ms"].get<std::int64_t>(), before + 60'000);
    // Two hex digits a byte: 128 characters are a signature of 64 bytes.
    EXPECT_EQ(body["signature_hex"].get<std::string>().size(), 128u);

    // The account id in its other text forms signs the same message bytes,
    // so the service accepts each claim; anything else is no account id.
    std::string upper = account_id;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = account_id;
    std::erase(bare, '-');
    struct Case {
        // Held as json so that the table can also carry ids that are no text, such as 5 and null.
        json id;
        bool claims;
    };
    const std::vector<Case> cases = {
        {"urn:uuid:" + account_id, true}, {"{" + account_id + "}", true}, {upper, true}, {bare, true},
        {5, false}, {account_id + "0", false}, {"", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        // Forgets the requests of the earlier rounds, so that the count below covers this round
        // alone.
        bed.service->clear_requests();
        ForcedReply me;
        me.body = json{{"id", c.id}, {"email", "claim@example.test"}}.dump();
        // Only the account lookup is forced, and for one reply. The claim itself still goes to the
        // service's real check, so a resolved answer means that the signature matched the account.
        me.times = 1;
        bed.service->force("/v1/me", me);
        const auto again = bed.device->dispatch("account_claim_this_device", "{}");
        EXPECT_EQ(again.resolved, c.claims) << c.id << ": " << again;
        if (!c.claims) {
            EXPECT_EQ(again.json, R"({"code":"protocol","message":"Konto-ID fehlt"})");
            // The one request is the lookup: an id that cannot be read ends the command before
            // anything is signed and sent.
            EXPECT_EQ(bed.service->requests().size(), 1u) << "no claim sent";
        }
    }
    // Valid JSON that is an array and not an object gets the same answer as a missing id.
    bed.service->force("/v1/me", ForcedReply{200, "application/json", "[1]", {}, {}, {}, 1});
    EXPECT_EQ(bed.device->dispatch("account_claim_this_device", "{}").json,
              R"({"code":"protocol","message":"Konto-ID fehlt"})");
}

TEST(AccountClaim, AnUnregisteredDeviceIsToldSoAfterTheAccountLookup) {
    ClaimBed bed(std::nullopt);
    // Signed out comes first, registered or not.
    EXPECT_EQ(bed.device->dispatch("account_claim_this_device", "{}").json,
              R"({"code":"unauthenticated","message":"Nicht angemeldet."})");
    // Without a token the command answers before it contacts the service.
    EXPECT_TRUE(bed.service->requests().empty());

    bed.service->book().add_account("u@example.test", "passwort-passwort");
    put_token(*bed.device, bed.service->book().issue_token("u@example.test"));
    EXPECT_EQ(bed.device->dispatch("account_claim_this_device", "{}").json,
              R"({"code":"not_registered","message":"Dieses Gerät hat noch keine Device-ID (Server nicht erreichbar?)."})");
    const auto requests = bed.service->requests();
    // The lookup went out and succeeded, and only then was the missing device id reported. With no
    // id there is no claim to send.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/me");
}

// Builds the complete argument of settings_save, with null for what is unset. Both branches for
// api_url are written as json because the conditional needs one common type.
json settings_arg(const std::optional<std::string>& api_url, const char* device_name) {
    return {{"settings",
             {{"device_name", device_name},
              {"rendezvous_addr", nullptr},
              {"rendezvous_key_hex", nullptr},
              {"start_minimized", false},
              {"stun_server", nullptr},
              {"api_url", api_url ? json(*api_url) : json(nullptr)}}}};
}

TEST(AccountSettings, ANewAccountAddressSignsOut) {
    ClaimBed bed(std::nullopt);
    auto other = account::testing::start_service();
    auto& d = *bed.device;
    put_token(d, "t0k3n");

    // Other settings change, the address stays: still signed in.
    ASSERT_EQ(d.dispatch("settings_save", settings_arg(bed.service->base_url(), "Neu").dump()).json, "null");
    EXPECT_TRUE(has_token(d));

    // The second service has an address of its own, so this save changes api_url and the token
    // must go with it.
    ASSERT_EQ(d.dispatch("settings_save", settings_arg(other->base_url(), "Neu").dump()).json, "null");
    EXPECT_FALSE(has_token(d));
    const auto status = d.dispatch("account_status", "{}");
    EXPECT_EQ(status.json, R"({"api_url":")" + other->base_url() + R"(","logged_in":false,"account":null})");
    // Covers the save and the status query alike: neither sent a request to the new address.
    EXPECT_TRUE(other->requests().empty()) << "the old token never reached the new address";

    // The token was deleted above and has to be put back. Going from an address to null counts as
    // a change too.
    put_token(d, "t0k3n");
    ASSERT_EQ(d.dispatch("settings_save", settings_arg(std::nullopt, "Neu").dump()).json, "null");
    EXPECT_FALSE(has_token(d));
}

// A store whose account-token writes can be held back (for at most 30 s)
// or refused.
class TokenStore final : public testsupport::ForwardingKeyStore {
public:
    identity::StoreResult<void> store_secret(std::string_view name,
                                             std::optional<std::span<const std::uint8_t>> value) override {
        // Only the account token is held or refused; other secrets pass straight through. The wait
        // gives up the lock, so hold() and refuse() can get in meanwhile. A refusal returns before
        // the forwarding, which leaves the stored token as it was.
        if (name == identity::kAccountTokenSecret) {
            std::unique_lock lock(m_);
            cv_.wait_for(lock, 30s, [&] { return !held_; });
            if (refusing_) return rt::err(identity::KeyStoreError::access("Platte weg"));
        }
        return ForwardingKeyStore::store_secret(name, value);
    }
    // The lock is released before the notify, so a woken writer does not at once block on it
    // again.
    void hold(bool on) {
        {
            std::lock_guard lock(m_);
            held_ = on;
        }
        cv_.notify_all();
    }
    // Wakes nobody: a held write sees the refusal only after it is let go. Call it before
    // hold(false), or the write may pass first.
    void refuse() {
        std::lock_guard lock(m_);
        refusing_ = true;
    }

private:
    // Guards both flags, which the test's thread sets while a store call on another thread may be
    // waiting on them.
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool refusing_ = false;
};

// The sign-out comes after the new settings are stored. A deletion that
// the store holds past its limit is waited for, as it may still land: the
// answer is its real outcome. A deletion that fails puts the old settings
// back beside the token that belongs to them.
TEST(AccountSettings, TheSignOutFollowsTheStoredSettingsAndAFailedOneKeepsTheOldAddress) {
    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    {
        auto store = std::make_shared<TokenStore>();
        Device d(runtime, "Werkstatt", nullptr, testing::fast_core_timings());
        // Set before the start, so that the device works on this store while the test keeps its
        // own handle to steer it.
        d.config.choose_key_store = [store](const identity::EnvLookup&) {
            return std::pair<std::string, std::shared_ptr<identity::KeyStore>>("os", store);
        };
        // A short limit keeps the test quick: the wait for "no answer yet" below is four times
        // this, 800 ms.
        d.config.timings.key_store_work = 200ms;
        Settings s;
        s.api_url = "https://konto-alt.example";
        ASSERT_TRUE(write_settings_file(d.data_dir() / "settings.json", s));
        ASSERT_TRUE(d.start());
        put_token(d, "t0k3n");
        // The file as it stands before any save. Both failed saves below must leave exactly these
        // bytes.
        const auto file = testing::read_file(d.data_dir() / "settings.json");
        const std::string save = settings_arg("https://konto-neu.example", "Neu").dump();

        // The settings file cannot be written (its temporary name is taken
        // by a folder): nothing changes, the user stays signed in.
        std::filesystem::create_directory(d.data_dir() / "settings.tmp");
        const auto unwritable = d.dispatch("settings_save", save);
        EXPECT_FALSE(unwritable.resolved);
        EXPECT_EQ(json::parse(unwritable.json)["code"], "settings") << unwritable;
        EXPECT_TRUE(has_token(d));
        EXPECT_EQ(testing::read_file(d.data_dir() / "settings.json"), file);
        // The folder has to go, or the next save would fail at the file again and never reach the
        // deletion.
        std::filesystem::remove(d.data_dir() / "settings.tmp");

        // A store that holds the deletion past the limit: no answer yet,
        // then the store's own refusal once it lets go.
        store->hold(true);
        auto answer = std::make_shared<std::promise<testing::Answer>>();
        auto answered = answer->get_future();
        // Sent without waiting, as this thread must still refuse and release the store. The
        // callback shares ownership of the promise, which therefore lives until the answer is set.
        d.send("settings_save", save, [answer](bool ok, std::string j) {
            answer->set_value(testing::Answer{ok, std::move(j), true});
        });
        EXPECT_EQ(answered.wait_for(4 * d.config.timings.key_store_work), std::future_status::timeout)
            << "answered while the deletion could still land";
        store->refuse();
        store->hold(false);
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(answered.get().json,
                  R"({"code":"keystore","message":"Schlüsselspeicher-Zugriff fehlgeschlagen: Platte weg"})");

        // The old address is stored again, beside the token it belongs to.
        EXPECT_TRUE(has_token(d));
        EXPECT_EQ(testing::read_file(d.data_dir() / "settings.json"), file);
        EXPECT_EQ(json::parse(d.dispatch("settings_get", "{}").json)["api_url"], "https://konto-alt.example");
        EXPECT_EQ(d.mdns_states->size(), 1u) << "the core was not restarted";
        // The name belongs to the failed save as well and must not stay behind in the key store;
        // no stored name at all also passes.
        EXPECT_NE(*store->load_device_name(), std::optional<std::string>("Neu"));
        EXPECT_TRUE(d.dispatch("core_status", "{}").resolved);
    }
    runtime.stop();
    runtime.join();
}

}  // namespace
}  // namespace kestavon::desktop
