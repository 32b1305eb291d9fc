/*
 * Checks a rendezvous address given as text and resolves it to one UDP endpoint. parse trims the
 * text, tries it as a literal address first and otherwise splits it into a host name and a port,
 * without asking the network. resolve_rendezvous_address then returns a literal directly or
 * queries the system resolver and picks one result.
 */
#include "net/connect/rendezvous_address.h"

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <charconv>
#include <system_error>
#include <vector>

#include "net/base/socket_addr.h"
#include "net/base/socket_addr_text.h"
#include "runtime/hex.h"

namespace kestavon::net {
namespace {

constexpr std::size_t kMaxHostLen = 253;

std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A first non-blank was found, so a last one exists too: for " ab " the positions are 1 and 2,
    // and 2 - 1 + 1 keeps 2 characters.
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first non-digit, so end must be the end of the text: "44x" is
    // refused, as are 0, 65536 and numbers too large for unsigned.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace

RendezvousAddress::RendezvousAddress(asio::ip::udp::endpoint literal)
    : text_(socket_addr_text(literal)),
      literal_(literal),
      host_(literal.address().to_string()),
      port_(literal.port()) {}

rt::Result<RendezvousAddress, std::string> RendezvousAddress::parse(std::string_view text) {
    const std::string_view trimmed = trim_blanks(text);
    const auto invalid = [&] {
        return rt::err(fmt::format("Rendezvous-Adresse „{}“ ungültig (erwartet Host:Port)", trimmed));
    };
    if (auto literal = parse_socket_addr(trimmed)) {
        if (literal->port() == 0) return invalid();
        RendezvousAddress a(*literal);
        // Replaces the text the constructor derived from the literal, so the address keeps the
        // spelling that was entered, less the blanks around it.
        a.text_ = std::string(trimmed);
        return a;
    }
    const auto colon = trimmed.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    const std::string_view host = trimmed.substr(0, colon);
    const auto port = parse_port(trimmed.substr(colon + 1));
    if (!port || host.empty() || host.size() > kMaxHostLen) return invalid();
    // An IPv6 address that was not taken as a literal ends here, since colons and brackets are no
    // host characters.
    for (char c : host)
        if (!is_host_char(c)) return invalid();
    // A name never starts with a dot or a hyphen; "1.2.3" and the like are
    // left to the resolver, which answers for them as it sees fit.
    if (host.front() == '.' || host.front() == '-') return invalid();
    return RendezvousAddress(std::string(trimmed), std::string(host), *port);
}

std::optional<identity::PublicKey> parse_server_key(std::string_view hex) {
    return rt::array_from_hex<32>(trim_blanks(hex));
}

asio::awaitable<rt::Result<asio::ip::udp::endpoint, NetError>> resolve_rendezvous_address(
    RendezvousAddress address) {
    if (address.literal()) co_return *address.literal();
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    std::error_code ec;
    std::vector<asio::ip::udp::endpoint> found;
    try {
        const auto results =
            co_await resolver.async_resolve(address.host(), std::to_string(address.port()),
                                            asio::ip::udp::resolver::numeric_service, asio::use_awaitable);
        for (const auto& entry : results) found.push_back(entry.endpoint());
    } catch (const std::system_error& e) {
        // Cancellation is not a resolver failure and goes on as an exception; other errors become
        // a result below.
        if (e.code() == asio::error::operation_aborted) throw;
        ec = e.code();
    }
    if (ec)
        co_return rt::err(NetError::rendezvous(
            fmt::format("Adresse „{}“ nicht auflösbar: {}", address.text(), ec.message())));
    if (found.empty())
        co_return rt::err(NetError::rendezvous(fmt::format("Adresse „{}“ nicht auflösbar", address.text())));
    sort_ipv4_first(found);
    // found is not empty here, so front() is valid; which address wins depends on the sort.
    co_return found.front();
}

}  // namespace kestavon::net
