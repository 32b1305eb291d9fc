/*
 * Keeps two maps that mirror each other, from slot to address and from address to slot, and
 * decides each datagram by its first bytes. Data without the relay magic is routed through both
 * maps: sender to slot, opposite role to address. A bind request is decoded, checked by refusal
 * and then entered in both maps. A refused bind is answered with its reason, an undecodable one is
 * dropped silently.
 */
#include "support/net/relay_table.h"

#include "identity/device_key.h"
#include "net/connect/relay_datagram.h"
#include "support/net/rendezvous_registry.h"

namespace kestavon::testsupport {
namespace {

net::RelayRole other_role(net::RelayRole r) {
    return r == net::RELAY_ROLE_INITIATOR ? net::RELAY_ROLE_RESPONDER : net::RELAY_ROLE_INITIATOR;
}

}  // namespace

RelayTable::RelayTable(std::optional<identity::PublicKey> server_key) : server_key_(std::move(server_key)) {}

std::optional<std::string> RelayTable::refusal(const net::RelayBind& bind, std::uint64_t now_unix_ms) const {
    if (bind.role() != net::RELAY_ROLE_INITIATOR && bind.role() != net::RELAY_ROLE_RESPONDER)
        return "Rolle ungültig";
    const auto& token = bind.token();
    if (token.pair_id().empty()) return "Token ohne Paar";
    // The expiry millisecond itself still counts as valid: a token expiring at 60,000 passes at
    // 60,000 and is refused at 60,001.
    if (token.expires_at().unix_millis() < now_unix_ms) return "Token abgelaufen";
    if (server_key_) {
        // The signed bytes are rebuilt with the function the registry signs with, so both sides
        // have to encode a token alike.
        const auto bytes = token_signing_bytes(token);
        const auto& sig = token.signature();
        if (!identity::verify_signature(
                *server_key_, bytes,
                std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size())))
            return "Token-Signatur ungültig";
    }
    return std::nullopt;
}

RelayTable::Decision RelayTable::on_datagram(const asio::ip::udp::endpoint& from,
                                             std::span<const std::uint8_t> data, std::uint64_t now_unix_ms) {
    std::lock_guard lock(mu_);
    if (!net::has_relay_magic(data)) {
        auto mine = by_address_.find(from);
        if (mine == by_address_.end()) return Drop{};
        auto partner = bound_.find(Slot{mine->second.first, other_role(mine->second.second)});
        if (partner == bound_.end()) return Drop{};
        return Forward{partner->second};
    }
    auto bind = net::decode_bind_request(data);
    if (!bind) return Drop{};
    if (auto why = refusal(*bind, now_unix_ms))
        return Reply{from, net::encode_bind_reply(false, *why), false};
    const Slot slot{bind->token().pair_id(), bind->role()};
    // One address is one socket: a bind for another pairing means the old
    // socket is gone and the port has been reused.
    if (auto elsewhere = by_address_.find(from); elsewhere != by_address_.end() && elsewhere->second != slot)
        bound_.erase(elsewhere->second);
    // A later binding of a role takes it over: the device retried from a new
    // socket.
    if (auto taken = bound_.find(slot); taken != bound_.end()) by_address_.erase(taken->second);
    // Both maps are written together once the stale entries are gone, which keeps them exact
    // mirrors. If a role moves from port 1 to port 2, port 1 is no longer known and its data is
    // dropped. A repeated request has just erased its own address entry above, and the next line
    // restores it.
    bound_[slot] = from;
    by_address_[from] = slot;
    return Reply{from, net::encode_bind_reply(true, ""), true};
}

std::size_t RelayTable::complete_pairs() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [slot, addr] : bound_) {
        // Counting from the initiator's side alone keeps a complete pairing from being counted
        // twice.
        if (slot.second == net::RELAY_ROLE_INITIATOR &&
            bound_.count(Slot{slot.first, net::RELAY_ROLE_RESPONDER}))
            ++n;
    }
    return n;
}

}  // namespace kestavon::testsupport
