#pragma once
// One browse on the avahi daemon: a service browser, a resolver per
// (interface, protocol) path of each service, and A/AAAA record browsers on
// the resolved host name, all merged by MdnsSightings into one stream. Lives
// on the facility's thread only.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/discovery/mdns_error.h"
#include "net/discovery/mdns_event_stream.h"
#include "net/discovery/mdns_sightings.h"
#include "runtime/result.h"

namespace kestavon::net {

class AvahiBrowse {
public:
    static rt::Result<std::unique_ptr<AvahiBrowse>, MdnsError> open(AvahiClient* client,
                                                                    const std::string& service_type,
                                                                    std::shared_ptr<MdnsEventStream> events);
    AvahiBrowse(const AvahiBrowse&) = delete;
    AvahiBrowse& operator=(const AvahiBrowse&) = delete;
    // Frees every lookup and ends the stream (unless abandoned).
    ~AvahiBrowse();

    // The daemon went away: reports every service seen as removed, frees
    // every lookup and hands the stream back still open, for the browse on
    // the next daemon. The browse is inert afterwards.
    std::shared_ptr<MdnsEventStream> abandon();

private:
    // Everything looked up for one service on one path.
    struct PathLookup {
        AvahiBrowse* owner = nullptr;
        std::string full_name;
        MdnsPath path;
        AvahiServiceResolver* resolver = nullptr;
        std::string host;
        AvahiRecordBrowser* a_browser = nullptr;
        AvahiRecordBrowser* aaaa_browser = nullptr;
        ~PathLookup();
        void browse_host(AvahiClient* client, const std::string& host_name);
    };
    using LookupKey = std::pair<std::string, MdnsPath>;

    AvahiBrowse(AvahiClient* client, std::string service_type, std::shared_ptr<MdnsEventStream> events);
    void send(std::optional<MdnsEvent> event);
    std::string join_full_name(const char* name, const char* type, const char* domain) const;

    void on_browse(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                   const char* type, const char* domain);
    void on_resolve(PathLookup& lookup, AvahiResolverEvent event, const char* host_name,
                    const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt);
    void on_record(PathLookup& lookup, AvahiBrowserEvent event, const void* rdata, std::size_t size);

    static void browse_callback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type,
                                const char* domain, AvahiLookupResultFlags, void* self) {
        static_cast<AvahiBrowse*>(self)->on_browse(interface, protocol, event, name, type, domain);
    }
    static void resolve_callback(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                 const char*, const char*, const char*, const char* host_name,
                                 const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                                 AvahiLookupResultFlags, void* lookup) {
        auto* l = static_cast<PathLookup*>(lookup);
        l->owner->on_resolve(*l, event, host_name, address, port, txt);
    }
    static void record_callback(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                                const char*, std::uint16_t, std::uint16_t, const void* rdata,
                                std::size_t size, AvahiLookupResultFlags, void* lookup) {
        auto* l = static_cast<PathLookup*>(lookup);
        l->owner->on_record(*l, event, rdata, size);
    }

    AvahiClient* client_;
    std::shared_ptr<MdnsEventStream> events_;
    MdnsSightings sightings_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<LookupKey, std::unique_ptr<PathLookup>> lookups_;
    bool dropped_logged_ = false;
};

}  // namespace kestavon::net
