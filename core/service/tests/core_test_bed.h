#pragma once
// Cores for tests: real endpoints on loopback, the fake platform backend, no
// mDNS daemon unless a test brings a facility of its own.

#include <memory>
#include <string>

#include "identity/key_store.h"
#include "identity/volatile_key_store.h"
#include "net/discovery/mdns_error.h"
#include "runtime/runtime.h"
#include "service/core_config.h"
#include "service/core_start.h"
#include "service/core_state.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"
#include "support/remote/fake_backend.h"

namespace kestavon::core::testing {

// A configuration on 127.0.0.1 with a fresh volatile key store.
inline CoreConfig test_config(std::string label = "Testgerät",
                              std::shared_ptr<identity::KeyStore> store = nullptr,
                              std::shared_ptr<testsupport::FakeBackend> backend = nullptr) {
    CoreConfig c;
    c.device_label = std::move(label);
    c.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.key_store = store ? std::move(store) : std::make_shared<identity::VolatileKeyStore>();
    if (!backend) backend = std::make_shared<testsupport::FakeBackend>();
    c.make_backend = [backend] { return backend; };
    c.make_mdns = [] {
        return rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError>(
            rt::err(net::MdnsError::unavailable("kein Daemon im Test")));
    };
    return c;
}

// Starts a core on the runtime's executor (not the test body's strand, which
// would run every task of the core one after another) or fails the test.
inline asio::awaitable<std::optional<Core>> start_or_fail(rt::Runtime& runtime, CoreConfig config) {
    auto ex = runtime.executor();
    auto started = co_await start(ex, std::move(config));
    if (!started) {
        ADD_FAILURE() << "start: " << started.error().display();
        co_return std::nullopt;
    }
    co_return std::move(*started);
}

// The loopback address of a core's endpoint.
inline asio::ip::udp::endpoint address_of(const Core& core) {
    return {asio::ip::make_address("127.0.0.1"), core->endpoint->local_address().port()};
}

}  // namespace kestavon::core::testing
