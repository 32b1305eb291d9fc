/*
 * Publishes this device's record over mDNS and answers lookups from a table of devices that a
 * background task fills. open_on registers the record, starts browsing and spawns that task, which
 * shares the table with the LanDiscovery object but holds no reference to the object itself.
 * Lookups only read the table, so what they find depends on how far browsing has come. reannounce
 * swaps the record while browsing goes on.
 */
#include "net/discovery/discovery.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/discovery/discovery_browse.h"
#include "net/base/log_targets.h"
#include "runtime/logging.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace kestavon::net {

LanDiscovery::LanDiscovery(std::unique_ptr<MdnsFacility> facility, std::shared_ptr<LanDirectory> directory,
                           std::string registered_name, const Timings& timings)
    : facility_(std::move(facility)),
      directory_(std::move(directory)),
      registered_name_(std::move(registered_name)),
      settle_(timings.lan_settle),
      poll_(timings.lan_poll),
      withdraw_wait_(timings.mdns_withdraw_wait),
      started_(std::chrono::steady_clock::now()) {}

LanDiscovery::~LanDiscovery() {
    stop();
    facility_.reset();  // joins the facility's thread
}

rt::Result<std::shared_ptr<LanDiscovery>, MdnsError> LanDiscovery::open_on(
    std::unique_ptr<MdnsFacility> facility, const LanAnnouncement& announcement,
    const identity::PublicKey& own_key, asio::any_io_executor executor, const Timings& timings) {
    // Usable only while this function still owns the facility, since the pointer is null once
    // moved into the LanDiscovery below. Each step that can fail therefore comes before that move.
    auto fail = [&](MdnsError e) -> rt::Result<std::shared_ptr<LanDiscovery>, MdnsError> {
        facility->shutdown();
        return rt::err(std::move(e));
    };
    auto record = service_info(announcement);
    if (!record) return fail(std::move(record).error());
    if (auto registered = facility->register_service(*record); !registered)
        return fail(std::move(registered).error());
    auto directory = std::make_shared<LanDirectory>();
    auto events = facility->browse(std::string(kLanServiceType));
    if (!events) return fail(std::move(events).error());

    std::shared_ptr<LanDiscovery> discovery(
        new LanDiscovery(std::move(facility), directory, record->full_name, timings));
    // Detached: the task ends by itself when the facility's stream ends, and
    // the runtime logs a failure nobody waits for.
    rt::spawn(
        executor,
        [events = std::move(events).value(), directory = std::move(directory), own_key] {
            return browse_lan(events, directory, own_key);
        },
        "browse_lan");
    return discovery;
}

std::string LanDiscovery::registered_name() const {
    std::lock_guard lock(registered_name_mutex_);
    return registered_name_;
}

asio::awaitable<void> LanDiscovery::reannounce(LanAnnouncement announcement) {
    auto [sender, receiver] = rt::oneshot<bool>();
    // Owned by the callback as well as this coroutine, so an answer that arrives after the timeout
    // still has a live sender to call.
    auto reply = std::make_shared<rt::OneShotSender<bool>>(std::move(sender));
    facility_->unregister_service(
        registered_name(), [reply](const rt::Result<void, MdnsError>& r) { (void)reply->send(r.ok()); });
    // Whatever the answer, or none in time: the new record goes out regardless.
    (void)co_await rt::with_timeout(withdraw_wait_, receiver.receive());

    auto warn = [](const MdnsError& e) {
        rt::logger(kCoreLogTarget)->warn("mDNS-Ankündigung nicht aktualisiert error={}", e.message());
    };
    auto record = service_info(announcement);
    if (!record) {
        warn(record.error());
        co_return;
    }
    {
        // The name is stored before registering, so a stop() that comes in between withdraws the
        // new name, not the old one. The lock ends with this block and is not held during the
        // facility call.
        std::lock_guard lock(registered_name_mutex_);
        registered_name_ = record->full_name;
    }
    if (auto registered = facility_->register_service(*record); !registered) warn(registered.error());
}

void LanDiscovery::stop() {
    // Both an explicit stop() and the destructor get here; the facility sees one withdrawal, sent
    // before the shutdown.
    std::call_once(stopped_, [this] {
        facility_->unregister_service(registered_name(), [](const rt::Result<void, MdnsError>&) {});
        facility_->shutdown();
    });
}

asio::awaitable<std::optional<LanDevice>> LanDiscovery::find_by_id(std::uint64_t id) const {
    std::optional<asio::steady_timer> pause;
    for (;;) {
        // The table is read before the age is checked, so entries that arrived during the last
        // pause still count. The age runs from construction, not from this call. With lan_settle
        // 1000 ms and lan_poll 300 ms, a call at age 0 looks at about 0, 300, 600, 900 and 1200
        // ms, then gives up.
        if (auto device = directory_->find_by_id(id)) co_return device;
        if (std::chrono::steady_clock::now() - started_ >= settle_) co_return std::nullopt;
        if (!pause) pause.emplace(co_await asio::this_coro::executor);
        pause->expires_after(poll_);
        co_await pause->async_wait(asio::use_awaitable);
    }
}

std::vector<LanDevice> list_lan_devices(const LanDiscovery* discovery) {
    return discovery ? discovery->directory().list() : std::vector<LanDevice>{};
}

std::optional<LanDevice> find_lan_device_by_key(const LanDiscovery* discovery,
                                                const identity::PublicKey& key) {
    return discovery ? discovery->directory().find_by_key(key) : std::nullopt;
}

asio::awaitable<std::optional<LanDevice>> find_lan_device(std::shared_ptr<const LanDiscovery> discovery,
                                                          std::uint64_t id) {
    if (!discovery) co_return std::nullopt;
    // The by-value shared_ptr sits in this coroutine's frame and keeps the discovery alive across
    // the pauses.
    co_return co_await discovery->find_by_id(id);
}

}  // namespace kestavon::net
