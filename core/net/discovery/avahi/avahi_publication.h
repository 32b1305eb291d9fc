#pragma once
// One published service record on the avahi daemon: the service entries
// (PTR, SRV, TXT) and, in a group of their own, the address records of the
// record's own host name on every interface, so that a change of interface
// addresses replaces only those. Lives on the facility's thread only.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

#include <memory>
#include <string>
#include <vector>

#include "net/discovery/mdns_error.h"
#include "net/discovery/mdns_facility.h"
#include "net/discovery/avahi/mdns_interfaces.h"
#include "runtime/result.h"

namespace kestavon::net {

class AvahiPublication {
public:
    static rt::Result<std::unique_ptr<AvahiPublication>, MdnsError> publish(
        AvahiClient* client, const ServiceRecord& record, std::vector<InterfaceAddress> addresses);
    AvahiPublication(const AvahiPublication&) = delete;
    AvahiPublication& operator=(const AvahiPublication&) = delete;
    // Withdraws everything (the daemon sends the goodbye packets).
    ~AvahiPublication();

    // Republishes the address records when the interfaces' addresses changed.
    void update_addresses(std::vector<InterfaceAddress> addresses);
    // The daemon is re-registering its own host name: withdraw for now...
    void suspend();
    // ...and publish again once it runs.
    void resume();

private:
    AvahiPublication(AvahiClient* client, const ServiceRecord& record,
                     std::vector<InterfaceAddress> addresses);
    rt::Result<void, MdnsError> publish_service();
    void publish_addresses();
    void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state);
    static void group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        static_cast<AvahiPublication*>(self)->on_group_state(group, state);
    }

    AvahiClient* client_;
    ServiceRecord record_;
    std::string type_;    // "_kestavon._udp"
    std::string domain_;  // "local"
    std::string host_;    // without the final dot
    std::vector<InterfaceAddress> addresses_;
    AvahiEntryGroup* service_group_ = nullptr;
    AvahiEntryGroup* address_group_ = nullptr;
};

// Splits "_kestavon._udp.local." into the service type "_kestavon._udp" and
// the domain "local"; false when it has not that form.
bool split_service_type(const std::string& service_type, std::string& type, std::string& domain);

}  // namespace kestavon::net
