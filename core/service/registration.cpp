#include "service/registration.h"

#include "identity/device_id.h"
#include "identity/identity_error.h"
#include "net/discovery/discovery.h"
#include "protocol/version.h"
#include "service/core_state.h"
#include "service/error_codes.h"

namespace kestavon::core {
namespace {

UiError no_rendezvous() {
    return ui_error("no_rendezvous", "Kein Rendezvous-Server konfiguriert");
}

// The assigned ID, or why the reply cannot be taken.
rt::Result<std::uint64_t, UiError> assigned_id(const protocol::Registered& registered) {
    if (!registered.has_device_id()) return rt::err(ui_error("rendezvous", "Antwort ohne Device-ID"));
    auto id = identity::check_device_id(registered.device_id().value());
    if (!id) return rt::err(ui_error("rendezvous", id.error().message()));
    return *id;
}

}  // namespace

asio::awaitable<protocol::DeviceInfo> local_device_info(Core core) {
    auto identity = co_await core->identity.read();
    co_return protocol::own_device_info(identity->device_id, identity->device_name);
}

asio::awaitable<rt::Result<std::uint64_t, UiError>> ensure_registered(Core core) {
    if (auto held = co_await core.device_id()) co_return *held;
    if (!core->rendezvous_client) co_return rt::err(no_rendezvous());

    // Held until the ID is stored: a second caller waits here and then finds
    // the ID the first one stored, or the failure of the attempt it waited
    // for (a connect behind the rendezvous loop's attempt at a server that
    // is down fails with it instead of trying for as long again).
    const auto failed_before = core->registrations_failed.load();
    auto last_failure = co_await core->registration.lock();
    if (auto held = co_await core.device_id()) co_return *held;
    if (core->registrations_failed.load() != failed_before && *last_failure)
        co_return rt::err(**last_failure);
    const auto fail = [&](UiError error) -> rt::Result<std::uint64_t, UiError> {
        *last_failure = error;
        core->registrations_failed.fetch_add(1);
        return rt::err(std::move(error));
    };

    const auto own = co_await local_device_info(core);
    auto reply = co_await core->rendezvous_client->register_device(own.name(), own.os(), own.core_version());
    if (!reply) co_return fail(error_code_from_network(reply.error()));
    auto id = assigned_id(*reply);
    if (!id) co_return fail(std::move(id).error());

    {
        auto identity = co_await core->identity.write();
        if (auto stored = core->config.key_store->store_device_id(*id); !stored)
            co_return fail(error_code_from_keystore(identity::IdentityError::from_store(stored.error())));
        identity->device_id = *id;
    }
    if (core->discovery) {
        const auto info = co_await core.announce_info();
        // Logs "mDNS-Ankündigung nicht aktualisiert" itself when it fails; the
        // registration stands either way.
        net::LanAnnouncement announcement{info.device_id, info.name, info.public_key, info.os, info.port};
        co_await core->discovery->reannounce(std::move(announcement));
    }
    (void)core->events.send(event::Registered{*id});
    co_return *id;
}

}  // namespace kestavon::core
