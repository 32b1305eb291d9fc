#pragma once
// The account client against the test account service on loopback: a
// runtime, a key store whose token writes can be made to fail, and call()
// running one account_request to its end.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>

#include "account/account_request.h"
#include "runtime/runtime.h"
#include "support/account/account_service.h"
#include "support/account/test_ca.h"
#include "support/security/forwarding_key_store.h"

namespace kestavon::account::testing {

using namespace std::chrono_literals;

// The volatile store, with writes of named secrets that fail while asked to.
class TokenStore final : public testsupport::ForwardingKeyStore {
public:
    std::atomic<bool> fail_secret_writes{false};

    identity::StoreResult<void> store_secret(std::string_view name,
                                             std::optional<std::span<const std::uint8_t>> value) override {
        if (fail_secret_writes) return rt::err(identity::KeyStoreError::access("Platte voll"));
        return ForwardingKeyStore::store_secret(name, value);
    }

    void put_token(std::string_view token) {
        (void)inner().store_secret(identity::kAccountTokenSecret, identity::as_bytes(token));
    }
    std::optional<std::string> token() {
        auto loaded = inner().load_secret(identity::kAccountTokenSecret);
        if (!loaded || !*loaded) return std::nullopt;
        return std::string((*loaded)->begin(), (*loaded)->end());
    }
};

inline identity::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A folder for the test's trust store, removed with it.
class CaFile {
public:
    explicit CaFile(const std::string& pem) {
        std::string templ = (std::filesystem::temp_directory_path() / "kestavon-ca-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        testsupport::write_pem(path(), pem);
    }
    ~CaFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path path() const { return dir_ / "ca.pem"; }

private:
    std::filesystem::path dir_;
};

inline std::unique_ptr<testsupport::AccountService> start_service(
    std::optional<testsupport::TlsIdentity> tls = std::nullopt) {
    testsupport::AccountService::Config c;
    c.tls = std::move(tls);
    auto s = testsupport::AccountService::start(std::move(c));
    if (!s) throw std::runtime_error(s.error());
    return std::move(s).value();
}

class ExchangeBed {
public:
    ExchangeBed() { config.env = env_of({}); }
    ~ExchangeBed() {
        runtime.stop();
        runtime.join();
    }

    AccountResult call(AccountRequest request, std::optional<std::string> api_url) {
        auto outcome = runtime.block_on([&]() -> asio::awaitable<AccountResult> {
            co_return co_await account_request(config, api_url, store, request);
        });
        if (!outcome) outcome.error().rethrow();
        return std::move(outcome).value();
    }

    rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
    std::shared_ptr<TokenStore> store = std::make_shared<TokenStore>();
    ClientConfig config;
};

}  // namespace kestavon::account::testing

namespace kestavon::core {
// Found by argument-dependent lookup for the call results in test messages.
inline std::ostream& operator<<(std::ostream& os, const account::AccountResult& r) {
    if (r) return os << "value " << r->dump();
    return os << "error " << r.error().code << ": " << r.error().message;
}
}  // namespace kestavon::core
