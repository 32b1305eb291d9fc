#pragma once
// The mDNS facility on the system's avahi daemon, reached over the system
// D-Bus. avahi's threaded poll runs the facility's own thread; every avahi
// object is created, used and freed on that thread only, so callers post work
// to it and wait (bounded) for the answer, and avahi's blocking D-Bus calls
// never hold up a caller beyond that bound.
//
// When the daemon goes away (a restart, a crash), the facility reports every
// service its browses had seen as removed, keeps their streams open and
// waits for the daemon to come back (avahi's client watches the bus for it;
// without a bus it tries again at every address scan). Once the new daemon
// runs, every record is published again and every browse opened again on
// its old stream.

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/discovery/mdns_facility.h"
#include "net/base/timings.h"

namespace kestavon::net {

class AvahiBrowse;
class AvahiPublication;

class AvahiFacility final : public MdnsFacility {
public:
    // Connects to the daemon and waits until it runs. Unavailable when there
    // is no daemon or no system bus (the avahi client library reads the bus
    // address from DBUS_SYSTEM_BUS_ADDRESS like every D-Bus client).
    static rt::Result<std::unique_ptr<AvahiFacility>, MdnsError> create(const Timings& timings);

    AvahiFacility(const AvahiFacility&) = delete;
    AvahiFacility& operator=(const AvahiFacility&) = delete;
    // Shuts down when not done yet and waits for the facility's thread to end.
    ~AvahiFacility() override;

    rt::Result<void, MdnsError> register_service(const ServiceRecord& record) override;
    void unregister_service(const std::string& full_name, MdnsReply done) override;
    rt::Result<std::shared_ptr<MdnsEventStream>, MdnsError> browse(const std::string& service_type) override;
    void shutdown() override;

private:
    explicit AvahiFacility(const Timings& timings);

    // Queues work for the facility's thread; false once shutting down.
    bool post(std::function<void()> task);
    template <class T>
    rt::Result<T, MdnsError> call(std::function<rt::Result<T, MdnsError>()> work);
    bool on_facility_thread() const { return std::this_thread::get_id() == facility_thread_; }

    void run_tasks();
    void on_client_state(AvahiClient* client, AvahiClientState state);
    // The daemon went away: drops what it held and keeps what to redo.
    void lose_daemon(AvahiClient* client);
    // A client of a new daemon; false when even that failed (no bus).
    bool reconnect();
    // The new daemon runs: publishes and browses again.
    void restore();
    void scan_addresses();
    void close_everything();

    static void wake_callback(AvahiTimeout*, void* self) { static_cast<AvahiFacility*>(self)->run_tasks(); }
    static void scan_callback(AvahiTimeout*, void* self) {
        static_cast<AvahiFacility*>(self)->scan_addresses();
    }
    static void client_callback(AvahiClient* client, AvahiClientState state, void* self) {
        static_cast<AvahiFacility*>(self)->on_client_state(client, state);
    }

    const std::chrono::milliseconds call_wait_;
    const std::chrono::milliseconds scan_interval_;
    const std::chrono::milliseconds push_wait_;

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::atomic<std::thread::id> facility_thread_{};

    // Guarded by the threaded poll's lock (held by the facility's thread
    // whenever it runs a callback).
    std::deque<std::function<void()>> tasks_;
    AvahiTimeout* wake_ = nullptr;
    bool shutting_down_ = false;

    // One browse the caller asked for: its stream outlives the daemon's
    // objects, which exist only while a daemon runs.
    struct BrowseSlot {
        std::string service_type;
        std::shared_ptr<MdnsEventStream> events;
        std::unique_ptr<AvahiBrowse> browse;
    };

    // The facility's thread only.
    std::map<std::string, ServiceRecord> records_;  // what is to be published, by full name
    std::map<std::string, std::unique_ptr<AvahiPublication>> publications_;
    std::vector<BrowseSlot> browses_;
    AvahiTimeout* scan_ = nullptr;
    bool suspended_ = false;     // the daemon is re-registering its host name
    bool connected_ = false;     // a daemon runs and holds our records and browses
    bool lost_logged_ = false;   // the loss was logged; cleared once a daemon runs again
    bool reconnecting_ = false;  // inside avahi_client_new of a reconnection
    bool reconnect_failure_logged_ = false;

    // The client's state as seen by create(), which waits for RUNNING.
    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
    int failure_ = 0;
};

}  // namespace kestavon::net
