/*
 * Holds the registered devices by ID and the announced ones by presence, both guarded by one mutex
 * that each public method takes itself. The private helpers take no lock and rely on the caller's.
 * A device registers first, then announces the ID it got under a presence, and only then can
 * on_connect_request introduce others to it. That call builds two matching offers and returns them
 * with the target's presence, leaving delivery to the caller.
 */
#include "support/net/rendezvous_registry.h"

#include <sodium.h>

#include "identity/device_id.h"
#include "net/base/socket_addr_text.h"
#include "protocol/constants.h"
#include "protocol/decode.h"
#include "runtime/logging.h"

namespace kestavon::testsupport {
namespace {

protocol::RendezvousMessage error_reply(protocol::ErrorCode code, const std::string& detail) {
    protocol::RendezvousMessage m;
    m.mutable_error()->set_code(code);
    m.mutable_error()->set_detail(detail);
    return m;
}

}  // namespace

// Tries the ten possible last digits until the check accepts one. Exactly one digit satisfies a
// Luhn sum: for 12345678 the sum is 38, so the digit is 2 and the ID 123456782.
std::uint64_t device_id_from_payload(std::uint64_t payload) {
    for (std::uint64_t digit = 0; digit < 10; ++digit) {
        if (identity::check_device_id(payload * 10 + digit)) return payload * 10 + digit;
    }
    return 0;  // the payload had not eight digits
}

// Works on a copy, so the caller's token keeps its signature. Signing and verifying both come
// through here; a change to these bytes has to reach both sides at once.
std::vector<std::uint8_t> token_signing_bytes(const protocol::RelayToken& token) {
    protocol::RelayToken unsigned_token = token;
    unsigned_token.clear_signature();
    return protocol::encode(unsigned_token);
}

RendezvousRegistry::RendezvousRegistry(RendezvousOptions options, identity::DeviceKey server_key,
                                       std::shared_ptr<RendezvousStateFile> state)
    : options_(std::move(options)), server_key_(std::move(server_key)), state_(std::move(state)) {
    if (!state_) return;
    // No lock is needed, because no other thread can know the object yet.
    for (const auto& d : state_->devices()) devices_[d.id] = Device{d.key, d.name, d.os, d.core_version};
}

std::uint64_t RendezvousRegistry::draw_free_id() const {
    // Eight-digit payloads 10000000..99999999; the registry holds far fewer
    // than there are, so a draw that hits a taken one is simply repeated.
    constexpr std::uint32_t first = 10'000'000;
    constexpr std::uint32_t count = 90'000'000;
    for (;;) {
        // randombytes_uniform(count) returns 0 to count - 1 without bias, so the highest payload
        // is 99,999,999. The ID stays free only while the caller holds the mutex, which it does
        // until the device is entered.
        const std::uint64_t id = device_id_from_payload(first + randombytes_uniform(count));
        if (!devices_.contains(id)) return id;
    }
}

// Best effort, unlike a registration: a failed write does not fail the announcement, and the new
// description stays in effect in memory.
void RendezvousRegistry::store_description(std::uint64_t id, const Device& d) {
    if (!state_) return;
    auto stored = state_->put(StoredDevice{id, d.key, d.name, d.os, d.core_version});
    // The flag is never reset, so a broken state file produces one warning and not one per
    // announcement.
    if (stored || description_write_failed_) return;
    description_write_failed_ = true;
    rt::logger("kestavon_tests::rendezvous")
        ->warn("Beschreibung von {} nicht gespeichert: {}", id, stored.error().message());
}

protocol::RendezvousMessage RendezvousRegistry::on_register(const identity::PublicKey& key,
                                                            const protocol::RegisterDevice& request) {
    std::lock_guard lock(mu_);
    // With max_devices at 2 the third registration is refused. A key that registers again gets a
    // further ID and takes up another place.
    if (devices_.size() >= options_.max_devices)
        return error_reply(protocol::ERROR_CODE_RATE_LIMITED, "Zu viele Geräte registriert");
    const std::uint64_t id = draw_free_id();
    Device device{key, request.name(), request.os(), request.core_version()};
    if (state_) {
        // Written to disk before memory, so a failed write leaves devices_ untouched and the
        // client never learns an ID that a restart would forget.
        auto stored = state_->put(StoredDevice{id, key, device.name, device.os, device.core_version});
        if (!stored)
            return error_reply(protocol::ERROR_CODE_INTERNAL,
                               "Registrierung nicht gespeichert: " + stored.error().message());
    }
    devices_[id] = std::move(device);
    protocol::RendezvousMessage m;
    m.mutable_registered()->mutable_device_id()->set_value(id);
    m.mutable_registered()->add_supported_majors(protocol::PROTOCOL_MAJOR);
    return m;
}

protocol::RendezvousMessage RendezvousRegistry::on_announce(const identity::PublicKey& key,
                                                            const asio::ip::udp::endpoint& observed,
                                                            const protocol::Announce& request,
                                                            std::uint64_t presence) {
    // Compares the request with a constant only, so it needs no lock and comes before anything is
    // looked up.
    if (request.protocol_version().major() != protocol::PROTOCOL_MAJOR)
        return error_reply(protocol::ERROR_CODE_PROTOCOL_INCOMPATIBLE, "Protokollversion nicht unterstützt");
    std::lock_guard lock(mu_);
    const std::uint64_t id = request.device_id().value();
    auto device = devices_.find(id);
    // An unknown ID and one owned by another key get the same answer, so the reply does not reveal
    // which IDs exist.
    if (device == devices_.end() || device->second.key != key)
        return error_reply(protocol::ERROR_CODE_AUTH_FAILED, "Device-ID nicht für diesen Schlüssel vergeben");
    // Compared first so that a device repeating its announcement unchanged costs no write to the
    // state file.
    if (device->second.name != request.name() || device->second.os != request.os() ||
        device->second.core_version != request.core_version()) {
        device->second.name = request.name();
        device->second.os = request.os();
        device->second.core_version = request.core_version();
        store_description(id, device->second);
    }
    // A device announced twice keeps only its latest announcement.
    for (auto it = online_.begin(); it != online_.end();) {
        // erase returns the following iterator; advancing an erased one would be undefined. This
        // also removes an earlier entry under the same presence, which is created anew below.
        it = it->second.device_id == id ? online_.erase(it) : std::next(it);
    }
    // If this presence held another device, that one is overwritten: a presence stands for one
    // device at a time.
    Online& o = online_[presence];
    o.device_id = id;
    o.reflexive = net::socket_addr_text(observed);
    o.lan_addrs.assign(request.lan_addrs().begin(), request.lan_addrs().end());

    protocol::RendezvousMessage m;
    m.mutable_announce_ack()->set_reflexive_addr(o.reflexive);
    m.mutable_announce_ack()->add_supported_majors(protocol::PROTOCOL_MAJOR);
    return m;
}

void RendezvousRegistry::withdraw(std::uint64_t presence) {
    std::lock_guard lock(mu_);
    // Erasing an unknown presence does nothing. If a device announced under 7 and then under 8, a
    // late withdraw(7) leaves its newer entry alone.
    online_.erase(presence);
}

std::optional<std::uint64_t> RendezvousRegistry::presence_of(std::uint64_t device_id) const {
    std::lock_guard lock(mu_);
    for (const auto& [presence, o] : online_) {
        // The first match is enough, because on_announce keeps no more than one entry per device.
        if (o.device_id == device_id) return presence;
    }
    return std::nullopt;
}

std::vector<std::uint64_t> RendezvousRegistry::device_ids() const {
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> ids;
    ids.reserve(devices_.size());
    for (const auto& [id, d] : devices_) ids.push_back(id);
    return ids;
}

protocol::DeviceInfo RendezvousRegistry::info_of(std::uint64_t id, const Device& d) const {
    protocol::DeviceInfo info;
    // Zero stands for a requester that never registered; its offer then carries no ID.
    if (id != 0) info.mutable_id()->set_value(id);
    info.set_name(d.name);
    info.set_os(d.os);
    info.set_core_version(d.core_version);
    return info;
}

protocol::RelayToken RendezvousRegistry::make_token(const std::string& pair_id, const identity::PublicKey& a,
                                                    const identity::PublicKey& b,
                                                    std::uint64_t now_unix_ms) const {
    protocol::RelayToken token;
    // Dereferenced unchecked: call this only when relay_addr is set, as on_connect_request does.
    token.set_relay_addr(*options_.relay_addr);
    token.set_pair_id(pair_id);
    token.mutable_key_a()->set_ed25519(a.data(), a.size());
    token.mutable_key_b()->set_ed25519(b.data(), b.size());
    token.mutable_expires_at()->set_unix_millis(now_unix_ms +
                                                static_cast<std::uint64_t>(options_.token_lifetime.count()));
    // Signing comes last, since the signature covers all the fields set above; one set later would
    // make the relay refuse the token.
    const auto signature = server_key_.sign(token_signing_bytes(token));
    token.set_signature(signature.data(), signature.size());
    return token;
}

RendezvousRegistry::Introduction RendezvousRegistry::on_connect_request(
    const identity::PublicKey& key, const asio::ip::udp::endpoint& observed,
    const protocol::ConnectRequest& request, std::uint64_t now_unix_ms) {
    // One lock spans the whole introduction, so both offers describe the same state and
    // target_online keeps pointing at a live entry.
    std::lock_guard lock(mu_);
    const std::uint64_t target_id = request.target().value();
    auto target = devices_.find(target_id);
    if (target == devices_.end())
        return {error_reply(protocol::ERROR_CODE_DEVICE_UNKNOWN, "Gerät unbekannt"), std::nullopt, {}};
    const Online* target_online = nullptr;
    std::uint64_t target_presence = 0;
    for (const auto& [presence, o] : online_) {
        if (o.device_id == target_id) {
            target_online = &o;
            target_presence = presence;
        }
    }
    if (!target_online)
        return {error_reply(protocol::ERROR_CODE_DEVICE_OFFLINE, "Gerät nicht angemeldet"), std::nullopt, {}};

    // What the target learns of the requester: its latest registration under
    // this key, and its LAN addresses when it is announced too.
    std::uint64_t requester_id = 0;
    // A requester without a registration is still introduced, with its key and an otherwise empty
    // description.
    Device requester{key, "", 0, ""};
    for (const auto& [id, d] : devices_) {
        if (d.key == key) {
            requester_id = id;
            requester = d;
        }
    }
    std::vector<std::string> requester_lan;
    for (const auto& [presence, o] : online_) {
        if (o.device_id == requester_id && requester_id != 0) requester_lan = o.lan_addrs;
    }

    // Sixteen random raw bytes, not text. Both offers carry them, and the relay uses them to match
    // the two sides.
    std::string pair_id(16, '\0');
    randombytes_buf(pair_id.data(), pair_id.size());
    // Computed once so that both sides get the same instant: a request at 1,000,000 with the
    // default delay gives 1,000,500.
    const std::uint64_t punch_at = now_unix_ms + static_cast<std::uint64_t>(options_.punch_delay.count());

    protocol::RendezvousMessage reply;
    protocol::PeerOffer& to_requester = *reply.mutable_peer_offer();
    to_requester.set_pair_id(pair_id);
    *to_requester.mutable_peer() = info_of(target_id, target->second);
    to_requester.mutable_peer_key()->set_ed25519(target->second.key.data(), target->second.key.size());
    to_requester.add_reflexive_addrs(target_online->reflexive);
    for (const auto& a : target_online->lan_addrs) to_requester.add_lan_addrs(a);
    to_requester.mutable_punch_at()->set_unix_millis(punch_at);
    // Exactly one side is the initiator, always the one that asked; the target's offer says false.
    to_requester.set_initiator(true);

    protocol::RendezvousMessage push;
    protocol::PeerOffer& to_target = *push.mutable_peer_offer();
    to_target.set_pair_id(pair_id);
    *to_target.mutable_peer() = info_of(requester_id, requester);
    to_target.mutable_peer_key()->set_ed25519(key.data(), key.size());
    // Uses the address this request came from, so the requester can be reached without having
    // announced itself.
    to_target.add_reflexive_addrs(net::socket_addr_text(observed));
    for (const auto& a : requester_lan) to_target.add_lan_addrs(a);
    to_target.mutable_punch_at()->set_unix_millis(punch_at);
    to_target.set_initiator(false);

    if (options_.relay_addr) {
        // Both sides get the identical token, with the requester as key_a and the target as key_b.
        // Its pair ID leads both to the same pairing at the relay.
        const auto token = make_token(pair_id, key, target->second.key, now_unix_ms);
        *to_requester.mutable_relay() = token;
        *to_target.mutable_relay() = token;
    }
    // A set presence means there is an offer to push. The error returns above leave it empty along
    // with the push message, so the caller has to look at it first.
    return {std::move(reply), target_presence, std::move(push)};
}

}  // namespace kestavon::testsupport
