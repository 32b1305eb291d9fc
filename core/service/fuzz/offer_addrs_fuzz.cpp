// Any texts a peer's offer carries as candidate addresses, through the reader
// both sides of an offer use. The first byte says how many of the
// newline-separated texts are LAN addresses; the rest are reflexive ones.
// What comes out must be address literals that read back to themselves, with
// no address equal to the one right before it, and never more of them than
// texts went in. The same texts as an offer, read for an endpoint of each
// family: never more than the cap, each address once, only addresses that
// endpoint can dial, and each one among what the plain reader found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/base/socket_addr.h"
#include "net/base/socket_addr_text.h"
#include "service/punch_time.h"

namespace {

void one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t lan_count = data[0];
    google::protobuf::RepeatedPtrField<std::string> lan;
    google::protobuf::RepeatedPtrField<std::string> reflexive;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = rest.find('\n', start);
        const std::string_view text = rest.substr(start, end == std::string_view::npos ? end : end - start);
        auto& list = static_cast<std::size_t>(lan.size()) < lan_count ? lan : reflexive;
        list.Add(std::string(text));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    const auto addrs = kestavon::core::parse_socket_addrs(lan, reflexive);
    if (addrs.size() > static_cast<std::size_t>(lan.size() + reflexive.size())) __builtin_trap();
    for (std::size_t k = 0; k < addrs.size(); ++k) {
        if (k > 0 && addrs[k] == addrs[k - 1]) __builtin_trap();
        const auto again = kestavon::net::parse_socket_addr(kestavon::net::socket_addr_text(addrs[k]));
        if (!again || *again != addrs[k]) __builtin_trap();
    }

    kestavon::protocol::PeerOffer offer;
    *offer.mutable_lan_addrs() = lan;
    *offer.mutable_reflexive_addrs() = reflexive;
    const auto all = kestavon::core::parse_socket_addrs(reflexive, lan);
    const asio::ip::udp::endpoint locals[] = {{asio::ip::make_address("0.0.0.0"), 4433},
                                              {asio::ip::make_address("::"), 4433}};
    for (const auto& local : locals) {
        const std::size_t cap = 1 + data[0] % 16;
        const auto picked = kestavon::core::offer_candidates(offer, local, cap);
        if (picked.size() > cap) __builtin_trap();
        for (std::size_t k = 0; k < picked.size(); ++k) {
            const auto& a = picked[k];
            if (a.port() == 0 || !kestavon::net::dialable_address(a.address())) __builtin_trap();
            if (local.address().is_v4() && !a.address().is_v4()) __builtin_trap();
            if (std::count(picked.begin(), picked.end(), a) != 1) __builtin_trap();
            // Mapped IPv6 texts come out as IPv4 for an IPv4 endpoint.
            const bool read =
                std::find(all.begin(), all.end(), a) != all.end() ||
                std::any_of(all.begin(), all.end(), [&](const asio::ip::udp::endpoint& e) {
                    return e.port() == a.port() && e.address().is_v6() &&
                           e.address().to_v6().is_v4_mapped() && a.address().is_v4() &&
                           asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()) == a.address();
                });
            if (!read) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}
