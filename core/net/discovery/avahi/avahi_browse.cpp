/*
 * Turns avahi's callbacks for one service type into events on a stream. A new service on a path
 * gets a lookup whose resolver finds port, TXT entries and host name; the host name then starts
 * the address browsers. Each report goes through sightings_, which yields an event or nothing, and
 * send pushes what it yields. Avahi holds raw pointers to the browse and its lookups, so the avahi
 * objects are freed no later than the memory they point to. A browse ends by closing its stream in
 * the destructor or, after abandon, by leaving it open for a successor.
 */
#include "net/discovery/avahi/avahi_browse.h"

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <vector>

#include "net/discovery/avahi/avahi_publication.h"
#include "net/base/log_targets.h"
#include "runtime/logging.h"

namespace kestavon::net {
namespace {

std::optional<asio::ip::address> from_avahi(const AvahiAddress* a) {
    if (!a) return std::nullopt;
    // Avahi keeps IPv4 in network byte order while this address_v4 constructor takes a host-order
    // integer: the bytes 192, 168, 1, 5 must arrive as 0xC0A80105.
    if (a->proto == AVAHI_PROTO_INET) return asio::ip::address_v4(ntohl(a->data.ipv4.address));
    if (a->proto == AVAHI_PROTO_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        // The bytes are already in the order asio expects. No scope id is set, so a link-local
        // address does not say which interface it belongs to.
        std::memcpy(bytes.data(), a->data.ipv6.address, bytes.size());
        return asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

// The length alone tells the family: 4 bytes from an A record, 16 from AAAA. Other lengths give
// nullopt, which on_record ignores. The byte-array constructors take network order, so nothing is
// swapped here.
std::optional<asio::ip::address> from_rdata(const void* rdata, std::size_t size) {
    if (size == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), rdata, size);
        return asio::ip::address_v4(bytes);
    }
    if (size == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), rdata, size);
        return asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

// The resolver's list is in wire order (checked against the daemon with a
// plain DNS query), though avahi-browse prints it the other way round.
std::vector<std::string> txt_in_wire_order(AvahiStringList* txt) {
    std::vector<std::string> out;
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
        // Built from pointer and size, because a TXT entry may hold zero bytes that a C-string
        // constructor would stop at.
        out.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                         avahi_string_list_get_size(l));
    }
    return out;
}

}  // namespace

// Freeing these ends the callbacks that carry this lookup as their user data. Null members are
// objects that were not created.
AvahiBrowse::PathLookup::~PathLookup() {
    if (a_browser) avahi_record_browser_free(a_browser);
    if (aaaa_browser) avahi_record_browser_free(aaaa_browser);
    if (resolver) avahi_service_resolver_free(resolver);
}

void AvahiBrowse::PathLookup::browse_host(AvahiClient* client, const std::string& host_name) {
    // The resolver reports again when the port or TXT entries change, and then the host is usually
    // the same, so running browsers are kept. If one of the two could not be created, both are
    // made anew on the next report.
    if (host_name == host && a_browser && aaaa_browser) return;
    if (a_browser) avahi_record_browser_free(a_browser);
    if (aaaa_browser) avahi_record_browser_free(aaaa_browser);
    host = host_name;
    // Bound to the path the service was seen on, so the addresses found count for that path and
    // not for another interface.
    const auto iface = static_cast<AvahiIfIndex>(path.interface);
    const auto proto = static_cast<AvahiProtocol>(path.protocol);
    const auto flags = static_cast<AvahiLookupFlags>(0);
    a_browser = avahi_record_browser_new(client, iface, proto, host.c_str(), AVAHI_DNS_CLASS_IN,
                                         AVAHI_DNS_TYPE_A, flags, &AvahiBrowse::record_callback, this);
    aaaa_browser = avahi_record_browser_new(client, iface, proto, host.c_str(), AVAHI_DNS_CLASS_IN,
                                            AVAHI_DNS_TYPE_AAAA, flags, &AvahiBrowse::record_callback, this);
}

AvahiBrowse::AvahiBrowse(AvahiClient* client, std::string service_type,
                         std::shared_ptr<MdnsEventStream> events)
    : client_(client),
      events_(std::move(events)),
      sightings_(std::move(service_type)) {}

rt::Result<std::unique_ptr<AvahiBrowse>, MdnsError> AvahiBrowse::open(
    AvahiClient* client, const std::string& service_type, std::shared_ptr<MdnsEventStream> events) {
    std::string type;
    std::string domain;
    if (!split_service_type(service_type, type, domain)) {
        return rt::err(MdnsError::invalid_record("Diensttyp " + service_type));
    }
    // On the heap before avahi sees it: the callback gets b.get(), which stays valid when the
    // unique_ptr is moved out to the caller.
    std::unique_ptr<AvahiBrowse> b(new AvahiBrowse(client, service_type, std::move(events)));
    // Pushed before the browser exists, so SearchStarted precedes anything this browse finds.
    b->send(MdnsEvent(MdnsProgress{MdnsProgress::Kind::SearchStarted, {}}));
    b->browser_ =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain.c_str(),
                                  static_cast<AvahiLookupFlags>(0), &AvahiBrowse::browse_callback, b.get());
    // Returning here destroys b, and its destructor closes the stream.
    if (!b->browser_) return rt::err(MdnsError::facility(avahi_strerror(avahi_client_errno(client))));
    return b;
}

AvahiBrowse::~AvahiBrowse() {
    // Lookups go first, while owner still points to a whole object. After abandon both browser_
    // and events_ are null, so the rest does nothing.
    lookups_.clear();
    if (browser_) avahi_service_browser_free(browser_);
    if (events_) events_->close();
}

std::shared_ptr<MdnsEventStream> AvahiBrowse::abandon() {
    lookups_.clear();
    if (browser_) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    // The removals must be sent before events_ is given away, since send drops everything once
    // events_ is null.
    for (auto& removed : sightings_.forget_all()) send(std::move(removed));
    return std::exchange(events_, nullptr);
}

void AvahiBrowse::send(std::optional<MdnsEvent> event) {
    if (!event || !events_ || events_->closed()) return;
    // A failed push on a stream that is still open means the event was dropped. The flag limits
    // the warning to one per browse, however many events follow.
    if (!events_->push(std::move(*event)) && !events_->closed() && !dropped_logged_) {
        dropped_logged_ = true;
        rt::logger(kMdnsLogTarget)->warn("mDNS-Ereignisse verworfen, LAN-Liste wird nicht mehr abgeholt");
    }
}

std::string AvahiBrowse::join_full_name(const char* name, const char* type, const char* domain) const {
    std::array<char, AVAHI_DOMAIN_NAME_MAX> buf{};
    // The trailing dot makes the name absolute: "Desk", "_demo._tcp" and "local" give
    // "Desk._demo._tcp.local.". An empty result means avahi could not join the parts.
    if (avahi_service_name_join(buf.data(), buf.size(), name, type, domain) < 0) return {};
    return std::string(buf.data()) + ".";
}

void AvahiBrowse::on_browse(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                            const char* name, const char* type, const char* domain) {
    const MdnsPath path{static_cast<int>(interface), static_cast<int>(protocol)};
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            const std::string full_name = join_full_name(name, type, domain);
            if (full_name.empty()) return;
            // Creates an empty entry on first sight. A repeated NEW for the same name and path
            // finds the entry filled and keeps its resolver. The unique_ptr keeps the lookup's
            // address fixed, which the resolver callback relies on.
            auto& lookup = lookups_[{full_name, path}];
            if (!lookup) {
                lookup = std::make_unique<PathLookup>();
                lookup->owner = this;
                lookup->full_name = full_name;
                lookup->path = path;
                // Kept open: it reports again whenever the record changes.
                lookup->resolver = avahi_service_resolver_new(
                    client_, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                    static_cast<AvahiLookupFlags>(0), &AvahiBrowse::resolve_callback, lookup.get());
            }
            send(sightings_.found(full_name, path));
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const std::string full_name = join_full_name(name, type, domain);
            // Erasing frees the resolver and address browsers, so no late answer for this path can
            // follow the loss reported next.
            lookups_.erase({full_name, path});
            send(sightings_.lost(full_name, path));
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            // A daemon that went away is the facility's to handle: it opens
            // the browse again on the next one, on the same stream.
            if (avahi_client_errno(client_) == AVAHI_ERR_DISCONNECTED) break;
            rt::logger(kMdnsLogTarget)
                ->warn("mDNS-Suche abgebrochen error={}", avahi_strerror(avahi_client_errno(client_)));
            // Any other failure is final for the reader. The facility does not reopen a browse
            // whose stream is closed.
            if (events_) events_->close();
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW: break;
    }
}

void AvahiBrowse::on_resolve(PathLookup& lookup, AvahiResolverEvent event, const char* host_name,
                             const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt) {
    if (event != AVAHI_RESOLVER_FOUND) {
        rt::logger(kMdnsLogTarget)
            ->debug("mDNS-Eintrag nicht auflösbar name={} error={}", lookup.full_name,
                    avahi_strerror(avahi_client_errno(client_)));
        // The lookup and the sighting stay; a service leaves when the browser reports its removal.
        return;
    }
    if (host_name) lookup.browse_host(client_, host_name);
    // The resolver delivers a single address, passed on at once; further ones come through
    // on_record.
    send(sightings_.resolved(lookup.full_name, lookup.path, port, txt_in_wire_order(txt),
                             from_avahi(address)));
}

void AvahiBrowse::on_record(PathLookup& lookup, AvahiBrowserEvent event, const void* rdata,
                            std::size_t size) {
    // Other events carry no address. A removal does carry rdata, which names the address to take
    // away.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    const auto address = from_rdata(rdata, size);
    if (!address) return;
    send(event == AVAHI_BROWSER_NEW ? sightings_.address_added(lookup.full_name, lookup.path, *address)
                                    : sightings_.address_removed(lookup.full_name, lookup.path, *address));
}

}  // namespace kestavon::net
