/*
 * Publishes one service record through two avahi entry groups, one for the service and one for the
 * host's addresses. publish() checks the names, then adds the addresses and the service; a failed
 * service makes publish() fail, while address failures are only logged. The record and addresses
 * are kept, so resume() can fill the groups again after suspend() emptied them. update_addresses()
 * touches the address group alone. How a committed group fares is told later through
 * on_group_state().
 */
#include "net/discovery/avahi/avahi_publication.h"

#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <netinet/in.h>

#include <cstring>

#include "net/base/log_targets.h"
#include "runtime/logging.h"

namespace kestavon::net {
namespace {

// The client keeps only its last error, so ask before another avahi call on it.
std::string client_error(AvahiClient* client) {
    return avahi_strerror(avahi_client_errno(client));
}

// Takes off one dot at most: "local." becomes "local", and an empty name stays empty.
std::string without_final_dot(const std::string& name) {
    return (!name.empty() && name.back() == '.') ? name.substr(0, name.size() - 1) : name;
}

AvahiAddress to_avahi(const asio::ip::address& address) {
    AvahiAddress a{};
    if (address.is_v4()) {
        a.proto = AVAHI_PROTO_INET;
        // to_uint() gives host byte order and avahi keeps IPv4 addresses in network order. The
        // IPv6 bytes below are in network order already.
        a.data.ipv4.address = htonl(address.to_v4().to_uint());
    } else {
        a.proto = AVAHI_PROTO_INET6;
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(a.data.ipv6.address, bytes.data(), bytes.size());
    }
    return a;
}

// avahi prepends to its lists and reverses them when it writes the wire form,
// so adding in publication order yields that order on the wire.
AvahiStringList* txt_list(const std::vector<std::string>& txt) {
    // Null is avahi's empty list, so a record without TXT entries needs no special case. The
    // caller owns the result and frees it.
    AvahiStringList* list = nullptr;
    for (const auto& entry : txt) {
        list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>(entry.data()),
                                               entry.size());
    }
    return list;
}

}  // namespace

// The first two labels form the type and the rest the domain. "_kestavon._udp.local." loses its
// final dot, the dots are found at 9 and 14, and the domain starts at 15. On false, type and
// domain are left as they were.
bool split_service_type(const std::string& service_type, std::string& type, std::string& domain) {
    const std::string name = without_final_dot(service_type);
    const std::size_t first = name.find('.');
    if (first == std::string::npos) return false;
    const std::size_t second = name.find('.', first + 1);
    if (second == std::string::npos || second + 1 >= name.size()) return false;
    type = name.substr(0, second);
    domain = name.substr(second + 1);
    return true;
}

AvahiPublication::AvahiPublication(AvahiClient* client, const ServiceRecord& record,
                                   std::vector<InterfaceAddress> addresses)
    : client_(client),
      record_(record),
      host_(without_final_dot(record.host_name)),
      addresses_(std::move(addresses)) {}

rt::Result<std::unique_ptr<AvahiPublication>, MdnsError> AvahiPublication::publish(
    AvahiClient* client, const ServiceRecord& record, std::vector<InterfaceAddress> addresses) {
    std::unique_ptr<AvahiPublication> p(new AvahiPublication(client, record, std::move(addresses)));
    // The split must run first, since it fills the type_ and domain_ that the two checks after it
    // read.
    if (!split_service_type(record.service_type, p->type_, p->domain_) ||
        !avahi_is_valid_service_type_strict(p->type_.c_str()) ||
        !avahi_is_valid_domain_name(p->domain_.c_str())) {
        return rt::err(MdnsError::invalid_record("Diensttyp " + record.service_type));
    }
    if (!avahi_is_valid_service_name(record.instance_name.c_str())) {
        return rt::err(MdnsError::invalid_record("Instanzname " + record.instance_name));
    }
    if (!avahi_is_valid_fqdn(p->host_.c_str()))
        return rt::err(MdnsError::invalid_record("Hostname " + p->host_));
    p->publish_addresses();
    // On failure p is destroyed here, and its destructor withdraws the addresses that were just
    // published.
    if (auto published = p->publish_service(); !published) return rt::err(std::move(published).error());
    return p;
}

// Freeing an avahi client frees its entry groups too, so a publication must be destroyed before
// its client is.
AvahiPublication::~AvahiPublication() {
    if (service_group_) avahi_entry_group_free(service_group_);
    if (address_group_) avahi_entry_group_free(address_group_);
}

rt::Result<void, MdnsError> AvahiPublication::publish_service() {
    // The group is made once and used again after a reset, so resume() finds it here.
    if (!service_group_) {
        service_group_ = avahi_entry_group_new(client_, &AvahiPublication::group_callback, this);
        if (!service_group_) return rt::err(MdnsError::facility(client_error(client_)));
    }
    AvahiStringList* txt = txt_list(record_.txt);
    // The unspecified interface and protocol mean all of them. Passing host_ points the SRV record
    // at the record's own host name instead of the daemon's.
    const int added = avahi_entry_group_add_service_strlst(
        service_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        record_.instance_name.c_str(), type_.c_str(), domain_.c_str(), host_.c_str(), record_.port, txt);
    // Freed before the result is looked at, so that the error path does not leak it.
    avahi_string_list_free(txt);
    if (added < 0) {
        // Empties the group again, so that a later try starts without leftovers.
        avahi_entry_group_reset(service_group_);
        // Errors that come from the record's own content are told apart from trouble with the
        // daemon.
        return rt::err(added == AVAHI_ERR_INVALID_RECORD || added == AVAHI_ERR_INVALID_SERVICE_NAME ||
                               added == AVAHI_ERR_INVALID_HOST_NAME || added == AVAHI_ERR_INVALID_SERVICE_TYPE
                           ? MdnsError::invalid_record(avahi_strerror(added))
                           : MdnsError::facility(avahi_strerror(added)));
    }
    if (const int committed = avahi_entry_group_commit(service_group_); committed < 0) {
        avahi_entry_group_reset(service_group_);
        return rt::err(MdnsError::facility(avahi_strerror(committed)));
    }
    return rt::ok<MdnsError>();
}

void AvahiPublication::publish_addresses() {
    auto log = rt::logger(kMdnsLogTarget);
    if (!address_group_) {
        address_group_ = avahi_entry_group_new(client_, &AvahiPublication::group_callback, this);
        if (!address_group_) {
            log->warn("mDNS-Adressen nicht veröffentlicht error={}", client_error(client_));
            return;
        }
    }
    // One refused address does not hold back the others; the group is committed when at least one
    // was taken.
    bool any = false;
    for (const auto& ia : addresses_) {
        const AvahiAddress a = to_avahi(ia.address);
        // The daemon's own host name owns the reverse entries of these addresses.
        const int added =
            avahi_entry_group_add_address(address_group_, static_cast<AvahiIfIndex>(ia.interface_index),
                                          AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE, host_.c_str(), &a);
        if (added < 0) {
            log->debug("mDNS-Adresse übersprungen address={} error={}", ia.address.to_string(),
                       avahi_strerror(added));
        } else {
            any = true;
        }
    }
    if (!any) return;
    if (const int committed = avahi_entry_group_commit(address_group_); committed < 0) {
        log->warn("mDNS-Adressen nicht veröffentlicht error={}", avahi_strerror(committed));
    }
}

void AvahiPublication::update_addresses(std::vector<InterfaceAddress> addresses) {
    // The comparison depends on order, which works because interface_addresses() returns sorted
    // lists. Without this check every scan would withdraw and publish the same addresses.
    if (addresses == addresses_) return;
    addresses_ = std::move(addresses);
    // Without the reset the old addresses would stay published beside the new ones.
    if (address_group_) avahi_entry_group_reset(address_group_);
    publish_addresses();
}

// A reset withdraws the entries but keeps the groups, ready for resume().
void AvahiPublication::suspend() {
    if (service_group_) avahi_entry_group_reset(service_group_);
    if (address_group_) avahi_entry_group_reset(address_group_);
}

void AvahiPublication::resume() {
    publish_addresses();
    // There is no caller to hand the error to, so it is logged and the publication stays.
    if (auto published = publish_service(); !published) {
        rt::logger(kMdnsLogTarget)
            ->warn("mDNS-Eintrag nicht erneut veröffentlicht name={} error={}", record_.full_name,
                   published.error().message());
    }
}

// Serves both groups; comparing the pointer tells whether the service name or the host name is
// concerned.
void AvahiPublication::on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    auto log = rt::logger(kMdnsLogTarget);
    switch (state) {
        case AVAHI_ENTRY_GROUP_COLLISION:
            // The names come from this device's key; another device on the LAN
            // claims the same ones, and renaming would break the key mapping.
            log->warn("mDNS-Name im Netz bereits vergeben name={}",
                      group == service_group_ ? record_.full_name : host_);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            log->warn("mDNS-Eintrag zurückgezogen name={} error={}", record_.full_name,
                      client_error(client_));
            break;
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            log->debug("mDNS-Eintrag veröffentlicht name={}",
                       group == service_group_ ? record_.full_name : host_);
            break;
        default: break;
    }
}

}  // namespace kestavon::net
