#include "service/core_start.h"

#include <asio/ip/udp.hpp>

#include <cassert>
#include <string_view>
#include <utility>

#include "identity/device_id.h"
#include "identity/device_identity.h"
#include "identity/fingerprint.h"
#include "identity/key_store.h"
#include "identity/utf8.h"
#include "net/connect/peer_connection.h"
#include "net/discovery/avahi/avahi_facility.h"
#include "net/discovery/discovery.h"
#include "protocol/constants.h"
#include "runtime/logging.h"
#include "runtime/timeout.h"
#include "service/core_state.h"
#include "service/error_codes.h"
#include "service/incoming.h"
#include "service/log_target.h"
#include "service/rendezvous_loop.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::core {
namespace {

using identity::IdentityError;

template <class T>
using StartResult = rt::Result<T, UiError>;

UiError store_error(const identity::KeyStoreError& e) {
    return error_code_from_keystore(IdentityError::from_store(e));
}

// The stored ID when it is a valid device ID; anything else counts as none and
// stays where it is, so the next registration replaces it.
StartResult<std::optional<std::uint64_t>> load_device_id(identity::KeyStore& store) {
    auto stored = store.load_device_id();
    if (!stored) return rt::err(store_error(stored.error()));
    if (*stored && identity::check_device_id(**stored)) return *stored;
    return std::optional<std::uint64_t>{};
}

// The stored name as it is, empty included; else the label, stored first.
StartResult<std::string> load_device_name(identity::KeyStore& store, const std::string& label) {
    auto stored = store.load_device_name();
    if (!stored) return rt::err(store_error(stored.error()));
    if (*stored) return std::move(**stored);
    if (auto written = store.store_device_name(label); !written) return rt::err(store_error(written.error()));
    return label;
}

// The password as UTF-8 text; bytes that are no UTF-8 count as none.
StartResult<std::optional<identity::SecretBytes>> load_access_password(identity::KeyStore& store) {
    auto stored = store.load_secret(identity::kAccessPasswordSecret);
    if (!stored) return rt::err(store_error(stored.error()));
    if (!*stored) return std::optional<identity::SecretBytes>{};
    const auto& bytes = **stored;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!identity::is_valid_utf8(text)) return std::optional<identity::SecretBytes>{};
    return std::optional<identity::SecretBytes>(std::move(**stored));
}

StartResult<std::shared_ptr<net::DeviceEndpoint>> open_endpoint(const asio::any_io_executor& ex,
                                                                const CoreConfig& config,
                                                                const identity::DeviceKey& key) {
    asio::ip::udp::socket socket(ex);
    std::error_code ec;
    socket.open(config.bind_addr.protocol(), ec);
    if (!ec) socket.bind(config.bind_addr, ec);
    if (ec) return rt::err(error_code_from_network(net::NetError::socket(ec)));
    auto endpoint = net::make_endpoint(std::move(socket), key, config.timings.net);
    if (!endpoint) return rt::err(error_code_from_network(endpoint.error()));
    return std::move(*endpoint);
}

rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError> open_mdns(const CoreConfig& config) {
    if (config.make_mdns) return config.make_mdns();
    auto avahi = net::AvahiFacility::create(config.timings.net);
    if (!avahi) return rt::err(std::move(avahi).error());
    return std::unique_ptr<net::MdnsFacility>(std::move(*avahi));
}

// LAN discovery, or none with a warning: the device then neither announces
// itself nor sees others until the next start.
std::shared_ptr<net::LanDiscovery> start_discovery(const asio::any_io_executor& ex, const CoreConfig& config,
                                                   const AnnounceInfo& info) {
    net::LanAnnouncement announcement{info.device_id, info.name, info.public_key, info.os, info.port};
    auto discovery = [&]() -> rt::Result<std::shared_ptr<net::LanDiscovery>, net::MdnsError> {
        auto facility = open_mdns(config);
        if (!facility) return rt::err(std::move(facility).error());
        return net::LanDiscovery::open_on(std::move(*facility), announcement, info.public_key, ex,
                                          config.timings.net);
    }();
    if (!discovery) {
        rt::logger(kCoreLog)->warn("mDNS nicht verfügbar, keine LAN-Gerätefindung error={}",
                                   discovery.error().message());
        return nullptr;
    }
    return std::move(*discovery);
}

}  // namespace

asio::awaitable<void> publish_started(CoreInner& core) {
    auto identity = co_await core.identity.read();
    event::Started started{identity->device_id, identity::fingerprint_text(identity->device_key.public_key())};
    core.events.send(CoreEvent(std::move(started)));
}

asio::awaitable<rt::Result<Core, UiError>> start(asio::any_io_executor ex, CoreConfig config) {
    assert(config.key_store && config.make_backend);
    identity::KeyStore& store = *config.key_store;

    auto key = identity::load_or_create_device_key(store);
    if (!key) co_return rt::err(error_code_from_keystore(key.error()));
    auto device_id = load_device_id(store);
    if (!device_id) co_return rt::err(std::move(device_id).error());
    auto name = load_device_name(store, config.device_label);
    if (!name) co_return rt::err(std::move(name).error());

    // Read before the port is bound: a closed endpoint lets its socket go only
    // once its own task has ended, so a start that failed after binding could
    // still hold the port when the caller tries again.
    auto password = load_access_password(store);
    if (!password) co_return rt::err(std::move(password).error());

    auto endpoint = open_endpoint(ex, config, *key);
    if (!endpoint) co_return rt::err(std::move(endpoint).error());
    std::shared_ptr<net::RendezvousClient> rendezvous_client;
    if (config.rendezvous) {
        rendezvous_client = std::make_shared<net::RendezvousClient>(
            config.rendezvous->address, *endpoint, config.rendezvous->key, config.timings.net);
    }

    // From here on nothing can fail.
    IdentityRecord record{*device_id, std::move(*name), std::move(*key)};
    auto inner = std::make_shared<CoreInner>(std::move(config), ex, std::move(record));
    inner->first_receiver = inner->events.subscribe();
    inner->endpoint = std::move(*endpoint);
    inner->rendezvous_client = std::move(rendezvous_client);
    inner->backend = inner->config.make_backend();
    inner->access_password.try_write().value()->swap(*password);
    Core core(inner);

    inner->discovery = start_discovery(ex, inner->config, co_await core.announce_info());

    co_await publish_started(*inner);

    rt::spawn(ex, [core] { return accept_loop(core); }, "accept_loop");
    if (inner->rendezvous_client) {
        inner->tasks.keep(rt::spawn(ex, [core] { return rendezvous_loop(core); }, "rendezvous_loop"));
    }
    rt::logger(kCoreLog)->info("Core gestartet product=KESTAVON core={} protocol={}", protocol::CORE_VERSION,
                               protocol::PROTOCOL_MAJOR);
    co_return core;
}

asio::awaitable<void> shutdown(Core core) {
    if (core->discovery) core->discovery->stop();
    // First what could still start sessions (offers being answered), then the
    // sessions themselves.
    core->tasks.abort_all();
    core->answered_offers->abort_all();
    for (const auto id : co_await core->sessions.ids()) co_await core->sessions.disconnect_session(id);
    // A peer that never answers must not hold the caller, nor keep the old
    // state's connections (and their timers) for a closing period more: after
    // the bound what is still closing is dropped.
    const bool drained =
        (co_await rt::with_timeout(core->timings().shutdown_drain, net::close_endpoint(core->endpoint))).ok();
    if (!drained) core->endpoint->drop_connections();
}

}  // namespace kestavon::core
