/*
 * Runs an avahi client on a thread of its own and keeps registrations and browses alive across
 * daemon restarts. Other threads queue tasks with post, which arms the wake_ timer; call also
 * waits for the answer. records_ and browses_ hold what is wanted, while publications_ and the
 * browse in each slot hold what exists on the current daemon. When the connection is lost the
 * second pair is dropped, and restore rebuilds it from the first. Apart from state_ and failure_,
 * which have their own mutex, shared state is guarded by the poll's lock.
 */
#include "net/discovery/avahi/avahi_facility.h"

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <future>

#include "net/discovery/avahi/avahi_browse.h"
#include "net/discovery/avahi/avahi_publication.h"
#include "net/discovery/mdns_event_stream.h"
#include "net/discovery/avahi/mdns_interfaces.h"
#include "net/base/log_targets.h"
#include "runtime/logging.h"

namespace kestavon::net {
namespace {

// Room for a burst of records (a busy LAN answering the first query).
constexpr std::size_t kStreamCapacity = 256;
// The scan arms itself again each time, so a zero interval would keep the thread spinning. A
// configured 5 ms becomes 10 ms.
constexpr std::chrono::milliseconds kMinScanInterval{10};

// Avahi timers take an absolute time, so this is now plus the delay; a delay of 0 is due at once.
// The delay must not be negative, as it is cast to unsigned.
timeval after(std::chrono::milliseconds delay) {
    timeval tv{};
    avahi_elapse_time(&tv, static_cast<unsigned>(delay.count()), 0);
    return tv;
}

// Delivers a withdrawal's outcome exactly once: a reply whose task never ran
// (the facility stopped first) still answers, with Stopped.
class ReplyOnce {
public:
    explicit ReplyOnce(MdnsReply done) : done_(std::move(done)) {}
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ~ReplyOnce() {
        // Runs on whichever thread drops the last reference, which may be the caller's own when
        // post refuses the task.
        if (done_) done_(rt::err(MdnsError::stopped()));
    }
    void operator()(rt::Result<void, MdnsError> outcome) {
        // Emptied before the call, so a second outcome is ignored and the destructor does not
        // answer again.
        if (MdnsReply done = std::exchange(done_, nullptr)) done(std::move(outcome));
    }

private:
    MdnsReply done_;
};

}  // namespace

AvahiFacility::AvahiFacility(const Timings& timings)
    : call_wait_(timings.mdns_call_wait),
      scan_interval_(std::max(timings.mdns_address_scan, kMinScanInterval)),
      push_wait_(timings.mdns_event_push_wait) {}

rt::Result<std::unique_ptr<AvahiFacility>, MdnsError> AvahiFacility::create(const Timings& timings) {
    // From here on each early return destroys f, so the destructor has to cope with any stage of
    // construction.
    std::unique_ptr<AvahiFacility> f(new AvahiFacility(timings));
    f->poll_ = avahi_threaded_poll_new();
    if (!f->poll_) return rt::err(MdnsError::facility("Ereignisschleife nicht anlegbar"));
    const AvahiPoll* api = avahi_threaded_poll_get(f->poll_);

    // Without a daemon (or without a bus) this fails at once instead of waiting for one.
    int error = 0;
    // The callback may already have stored the client. Assigning the result overwrites that, and a
    // null after a failure leaves the destructor nothing to free.
    f->client_ = avahi_client_new(api, static_cast<AvahiClientFlags>(0), &AvahiFacility::client_callback,
                                  f.get(), &error);
    if (!f->client_) return rt::err(MdnsError::unavailable(avahi_strerror(error)));

    // Without a time the timer is disarmed until a task is queued. Both timers are made before the
    // thread starts, so no lock is needed.
    f->wake_ = api->timeout_new(api, nullptr, &AvahiFacility::wake_callback, f.get());
    const timeval first_scan = after(f->scan_interval_);
    f->scan_ = api->timeout_new(api, &first_scan, &AvahiFacility::scan_callback, f.get());
    if (!f->wake_ || !f->scan_) return rt::err(MdnsError::facility("Zeitgeber nicht anlegbar"));
    if (avahi_threaded_poll_start(f->poll_) < 0) return rt::err(MdnsError::facility("Thread nicht startbar"));

    // Records and browsers made before the daemon runs find nothing.
    std::unique_lock lock(f->state_mutex_);
    // The daemon may have been running since avahi_client_new, in which case the condition holds
    // at once. Registering and collision states keep waiting. The lock is declared after f, so an
    // error return releases it before the destructor joins a thread that may need the same mutex.
    const bool settled = f->state_changed_.wait_for(lock, f->call_wait_, [&] {
        return f->state_ == AVAHI_CLIENT_S_RUNNING || f->state_ == AVAHI_CLIENT_FAILURE;
    });
    // Tested before the timeout, because a failure also counts as settled and has the more precise
    // error.
    if (f->state_ == AVAHI_CLIENT_FAILURE)
        return rt::err(MdnsError::unavailable(avahi_strerror(f->failure_)));
    if (!settled) return rt::err(MdnsError::timeout("avahi-Daemon wird nicht bereit"));
    lock.unlock();
    return f;
}

AvahiFacility::~AvahiFacility() {
    if (!poll_) return;
    // The order matters: queue the closing task, join the thread, then touch the shared state
    // without a lock. The poll goes last, since client and timers belong to it. Avahi forbids
    // stopping the poll from its own thread, so the facility must not be destroyed there.
    shutdown();
    avahi_threaded_poll_stop(poll_);  // joins the thread; a no-op when it never started
    close_everything();               // in case the thread ended before its last task
    // Dropping unrun tasks still answers their callers: a broken promise wakes call, and ReplyOnce
    // reports Stopped.
    tasks_.clear();
    avahi_threaded_poll_free(poll_);
}

// Queues a task for the facility's thread, in order of arrival. False means it was refused,
// because the timers were never made or shutdown has begun; the task is then destroyed unrun.
bool AvahiFacility::post(std::function<void()> task) {
    if (!wake_) return false;
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    const bool here = on_facility_thread();
    // The loop holds this lock while it runs callbacks, so taking it again on the facility's own
    // thread would fail.
    if (!here) avahi_threaded_poll_lock(poll_);
    const bool accepted = !shutting_down_;
    if (accepted) {
        tasks_.push_back(std::move(task));
        const timeval now = after(std::chrono::milliseconds(0));
        api->timeout_update(wake_, &now);
    }
    if (!here) avahi_threaded_poll_unlock(poll_);
    return accepted;
}

// Runs work on the facility's thread and blocks for its result for at most call_wait_. A timeout
// does not cancel the work: a registration reported as timed out may still take effect later.
template <class T>
rt::Result<T, MdnsError> AvahiFacility::call(std::function<rt::Result<T, MdnsError>()> work) {
    // Queueing and waiting here would block the very thread that has to run the task.
    if (on_facility_thread()) return work();
    // Shared with the task, which may set the value after a timed-out caller has left.
    auto promise = std::make_shared<std::promise<rt::Result<T, MdnsError>>>();
    auto answer = promise->get_future();
    if (!post([promise, work = std::move(work)] { promise->set_value(work()); }))
        return rt::err(MdnsError::stopped());
    if (answer.wait_for(call_wait_) != std::future_status::ready) {
        return rt::err(MdnsError::timeout("avahi-Daemon antwortet nicht"));
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {  // dropped unrun at shutdown
        return rt::err(MdnsError::stopped());
    }
}

void AvahiFacility::run_tasks() {
    facility_thread_ = std::this_thread::get_id();
    while (!tasks_.empty()) {
        // Moved out and popped before it runs, because a task may queue others; those are run by
        // the same loop.
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        task();
    }
}

void AvahiFacility::on_client_state(AvahiClient* client, AvahiClientState state) {
    {
        // Covers just what the thread waiting in create reads.
        std::lock_guard lock(state_mutex_);
        state_ = state;
        if (state == AVAHI_CLIENT_FAILURE) failure_ = avahi_client_errno(client);
    }
    state_changed_.notify_all();
    // The first call comes from inside avahi_client_new, before it returned.
    if (!client_) client_ = client;
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // Not connected means a first or a new daemon, which knows none of our entries.
            // Connected but suspended means the same daemon has settled its host name, so the
            // existing publications can resume.
            if (!connected_) {
                restore();
            } else if (suspended_) {
                suspended_ = false;
                for (auto& [name, publication] : publications_) publication->resume();
            }
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // Suspends once per episode: in the sequence running, collision, registering, running,
            // the publications are suspended at the collision and resumed at the end.
            if (connected_ && !suspended_) {
                suspended_ = true;
                for (auto& [name, publication] : publications_) publication->suspend();
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            lose_daemon(client);
            // Not from inside the client's own callback, and not while a
            // reconnection is under way (its failure is retried by the scan).
            if (!reconnecting_ && wake_ && !shutting_down_) {
                tasks_.push_back([this] { reconnect(); });
                const timeval now = after(std::chrono::milliseconds(0));
                avahi_threaded_poll_get(poll_)->timeout_update(wake_, &now);
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            // A client that waits for the daemon (after it went away).
            lose_daemon(client);
            break;
    }
}

void AvahiFacility::lose_daemon(AvahiClient* client) {
    // Failure and connecting may both be reported for one loss; the second finds nothing left to
    // do.
    if (!connected_) return;
    connected_ = false;
    suspended_ = false;
    if (!lost_logged_) {
        lost_logged_ = true;
        rt::logger(kMdnsLogTarget)
            ->warn("Verbindung zum avahi-Daemon verloren, warte auf ihn error={}",
                   avahi_strerror(avahi_client_errno(client)));
    }
    // What the old daemon reported leaves the table; the streams stay open
    // for the browses on the next daemon.
    for (BrowseSlot& slot : browses_) {
        // Done while the old client still exists: avahi_client_free also frees the browsers it
        // owns, and the lookups would be left with dangling pointers. The returned stream can be
        // dropped because slot.events holds it too.
        if (slot.browse) {
            (void)slot.browse->abandon();
            slot.browse.reset();
        }
    }
    publications_.clear();  // the records stay in records_
}

bool AvahiFacility::reconnect() {
    if (shutting_down_) return false;
    if (client_) {
        avahi_client_free(client_);
        // Must be null before the new client is made, since the callback adopts a client only when
        // none is set, and restore may run inside that callback.
        client_ = nullptr;
    }
    int error = 0;
    // Keeps a failure reported from inside avahi_client_new from queueing another reconnection.
    reconnecting_ = true;
    // Waits for a daemon that is not there yet instead of failing.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiFacility::client_callback, this, &error);
    reconnecting_ = false;
    client_ = client;  // none when even that failed: the scan tries again
    // Warned about once, then silent through the periodic retries until a client can be made
    // again.
    if (!client && !reconnect_failure_logged_) {
        reconnect_failure_logged_ = true;
        rt::logger(kMdnsLogTarget)
            ->warn("avahi-Daemon nicht wieder erreichbar error={}", avahi_strerror(error));
    }
    if (client) reconnect_failure_logged_ = false;
    return client != nullptr;
}

void AvahiFacility::restore() {
    connected_ = true;
    suspended_ = false;
    if (lost_logged_) {
        lost_logged_ = false;
        rt::logger(kMdnsLogTarget)
            ->info("avahi-Daemon wieder erreichbar, Einträge und Suchen werden erneuert");
    }
    // The interfaces are read once for all records, and not at all when there are none.
    const auto addresses = records_.empty() ? std::vector<InterfaceAddress>{} : interface_addresses();
    for (const auto& [name, record] : records_) {
        auto publication = AvahiPublication::publish(client_, record, addresses);
        if (!publication) {
            rt::logger(kMdnsLogTarget)
                ->warn("mDNS-Eintrag nicht erneut veröffentlicht name={} error={}", name,
                       publication.error().message());
            // The record stays in records_, so the next restore tries it again.
            continue;
        }
        publications_[name] = std::move(publication).value();
    }
    for (BrowseSlot& slot : browses_) {
        // A closed stream has no use for a new browse, and a slot that already has one keeps it.
        if (slot.browse || slot.events->closed()) continue;
        auto browse = AvahiBrowse::open(client_, slot.service_type, slot.events);
        if (!browse) {
            rt::logger(kMdnsLogTarget)
                ->warn("mDNS-Suche nicht erneut gestartet type={} error={}", slot.service_type,
                       browse.error().message());
            continue;
        }
        slot.browse = std::move(browse).value();
    }
}

void AvahiFacility::scan_addresses() {
    // The scan may be the first callback to run on this thread, before any task has recorded its
    // id.
    facility_thread_ = std::this_thread::get_id();
    // The client is null here after a failed reconnection, which makes the scan interval the retry
    // interval.
    if (!client_ && !shutting_down_) reconnect();
    // Suspended publications are left alone until the host name is settled.
    if (!publications_.empty() && !suspended_ && connected_) {
        const auto addresses = interface_addresses();
        for (auto& [name, publication] : publications_) publication->update_addresses(addresses);
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    const timeval next = after(scan_interval_);
    // An avahi timer fires once, so it is armed again by hand.
    api->timeout_update(scan_, &next);
}

// Browses and publications go before the client they were made on. Freed pointers are set to null
// and the containers emptied, so the destructor can call this again after the closing task.
void AvahiFacility::close_everything() {
    for (BrowseSlot& slot : browses_) {
        slot.browse.reset();
        // Needed for slots that wait for a daemon and have no browse to end their stream.
        slot.events->close();
    }
    browses_.clear();
    publications_.clear();
    records_.clear();
    if (scan_) {
        avahi_threaded_poll_get(poll_)->timeout_free(scan_);
        scan_ = nullptr;
    }
    if (client_) {
        avahi_client_free(client_);
        client_ = nullptr;
    }
}

rt::Result<void, MdnsError> AvahiFacility::register_service(const ServiceRecord& record) {
    // The record is captured by value, because the task may run after a timed-out caller has
    // returned.
    return call<void>([this, record]() -> rt::Result<void, MdnsError> {
        if (shutting_down_) return rt::err(MdnsError::stopped());
        if (!connected_) {
            // Published once the daemon is back.
            publications_.erase(record.full_name);
            records_[record.full_name] = record;
            return rt::ok<MdnsError>();
        }
        if (suspended_) return rt::err(MdnsError::facility("avahi-Daemon meldet seinen Hostnamen neu an"));
        // An earlier registration under the same name is withdrawn first. If publishing then
        // fails, neither the old nor the new one remains.
        publications_.erase(record.full_name);
        records_.erase(record.full_name);
        // Read here, on the facility's thread, in the network namespace the daemon serves.
        auto publication = AvahiPublication::publish(client_, record, interface_addresses());
        if (!publication) return rt::err(std::move(publication).error());
        publications_[record.full_name] = std::move(publication).value();
        // Remembered after success, so a daemon restart does not bring back an entry whose
        // registration was reported as failed.
        records_[record.full_name] = record;
        return rt::ok<MdnsError>();
    });
}

void AvahiFacility::unregister_service(const std::string& full_name, MdnsReply done) {
    // Shared because std::function needs a copyable callable and ReplyOnce cannot be copied. The
    // caller does not wait; the outcome arrives through done.
    auto reply = std::make_shared<ReplyOnce>(std::move(done));
    post([this, full_name, reply] {
        // Forgotten before the publication is looked up, so restore cannot publish it again in
        // either case.
        const bool recorded = records_.erase(full_name) > 0;
        auto it = publications_.find(full_name);
        if (it == publications_.end()) {
            if (recorded)
                (*reply)(rt::ok<MdnsError>());  // waiting for the daemon: never published again
            else
                (*reply)(rt::err(MdnsError::not_registered(full_name)));
            return;
        }
        publications_.erase(it);  // withdraws: the daemon sends the goodbye packets
        (*reply)(rt::ok<MdnsError>());
    });
    // A refused task is dropped here, and the reply answers Stopped.
}

rt::Result<std::shared_ptr<MdnsEventStream>, MdnsError> AvahiFacility::browse(
    const std::string& service_type) {
    auto events = std::make_shared<MdnsEventStream>(kStreamCapacity, push_wait_);
    return call<std::shared_ptr<MdnsEventStream>>(
        [this, service_type, events]() -> rt::Result<std::shared_ptr<MdnsEventStream>, MdnsError> {
            if (shutting_down_) return rt::err(MdnsError::stopped());
            // The slot keeps the stream for later daemons. Without a connection it is stored with
            // no browse, and the caller gets a stream that stays silent until restore opens one.
            BrowseSlot slot{service_type, events, nullptr};
            if (connected_) {
                auto browse = AvahiBrowse::open(client_, service_type, events);
                if (!browse) return rt::err(std::move(browse).error());
                slot.browse = std::move(browse).value();
            }
            // Else opened once the daemon is back.
            browses_.push_back(std::move(slot));
            return events;
        });
}

void AvahiFacility::shutdown() {
    if (!wake_) return;  // never got as far as running
    const bool here = on_facility_thread();
    if (!here) avahi_threaded_poll_lock(poll_);
    if (!shutting_down_) {
        // Set under the lock, so post refuses whatever comes later. Tasks queued earlier still run
        // ahead of the closing one. This does not wait for the thread to end; the destructor does.
        shutting_down_ = true;
        tasks_.push_back([this] {
            close_everything();
            avahi_threaded_poll_quit(poll_);
        });
        const timeval now = after(std::chrono::milliseconds(0));
        avahi_threaded_poll_get(poll_)->timeout_update(wake_, &now);
    }
    if (!here) avahi_threaded_poll_unlock(poll_);
}

}  // namespace kestavon::net
