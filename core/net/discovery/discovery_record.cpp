/*
 * Translates between a device's data and the TXT strings of its mDNS record, in both directions.
 * Writing is strict: service_info builds the whole record and then rejects it if a name or entry
 * breaks a DNS limit. Reading is lenient: read_lan_txt looks up each field on its own and falls
 * back when a value is missing or malformed.
 */
#include "net/discovery/discovery_record.h"

#include <fmt/format.h>

#include <charconv>

#include "identity/device_id.h"
#include "identity/utf8.h"
#include "runtime/hex.h"

namespace kestavon::net {
namespace {

constexpr std::size_t kDnsLabelMaxBytes = 63;
constexpr std::string_view kNamePrefix = "name=";

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The whole text as one decimal number of type T, or none.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // from_chars stops at the first character that doesn't fit, so "12x" yields 12 with ptr short
    // of the end and is refused here. Overflow sets ec.
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Checks the limits the DNS puts on names and TXT strings, so that a record
// the daemon would refuse is reported here instead.
rt::Result<void, MdnsError> check_record(const ServiceRecord& r) {
    if (r.instance_name.empty() || r.instance_name.size() > kDnsLabelMaxBytes) {
        return rt::err(
            MdnsError::invalid_record(fmt::format("Instanzname mit {} Byte", r.instance_name.size())));
    }
    for (const auto& entry : r.txt) {
        if (entry.size() > kTxtStringMaxBytes) {
            return rt::err(MdnsError::invalid_record(fmt::format("TXT-Eintrag mit {} Byte", entry.size())));
        }
        if (entry.empty() || entry.front() == '=') {
            return rt::err(MdnsError::invalid_record("TXT-Eintrag ohne Schlüssel"));
        }
    }
    return rt::ok<MdnsError>();
}

}  // namespace

std::string announced_name(std::string_view name) {
    // 255 - 5 leaves 250 bytes for the name. Of 64 four-byte characters, 62 fit (248 bytes); the
    // next would reach 252, so the loop stops before it.
    const std::size_t max_bytes = kTxtStringMaxBytes - kNamePrefix.size();
    std::size_t chars = 0;
    std::size_t end = 0;
    while (end < name.size() && chars < kLanNameMaxChars) {
        const std::size_t len = identity::decode_utf8(name.substr(end)).length;
        if (end + len > max_bytes) break;
        end += len;
        ++chars;
    }
    return std::string(name.substr(0, end));
}

rt::Result<ServiceRecord, MdnsError> service_info(const LanAnnouncement& a) {
    ServiceRecord r;
    r.service_type = std::string(kLanServiceType);
    // Eight bytes give 16 hex digits, well inside the 63-byte label limit. The name depends on the
    // key alone, so a new device ID or name leaves the full name unchanged.
    r.instance_name = rt::hex_lower(std::span(a.key).first(8));
    r.full_name = r.instance_name + "." + r.service_type;
    r.host_name = r.instance_name + ".local.";
    r.port = a.port;
    // Before registration the entry is a bare "id=", which read_lan_txt reads back as no ID.
    r.txt = {
        "v=1",
        "id=" + (a.device_id ? std::to_string(*a.device_id) : std::string()),
        "key=" + rt::hex_lower(a.key),
        std::string(kNamePrefix) + announced_name(a.name),
        "os=" + std::to_string(a.os),
    };
    if (auto checked = check_record(r); !checked) return rt::err(std::move(checked).error());
    return r;
}

std::optional<std::string_view> txt_lookup(const std::vector<std::string>& txt, std::string_view key) {
    for (const auto& entry : txt) {
        const std::string_view e(entry);
        const std::size_t eq = e.find('=');
        // Without "=" the whole entry is the key. The split is at the first "=", so "Name=a=b"
        // looked up as "name" gives "a=b". The result is a view into txt and must not outlive it.
        if (equals_ignoring_ascii_case(e.substr(0, eq), key)) {
            return eq == std::string_view::npos ? std::string_view() : e.substr(eq + 1);
        }
    }
    return std::nullopt;
}

LanTxtFields read_lan_txt(const std::vector<std::string>& txt) {
    LanTxtFields f;
    if (auto key = txt_lookup(txt, "key")) f.key = rt::array_from_hex<std::tuple_size_v<identity::PublicKey>>(*key);
    if (auto id = txt_lookup(txt, "id")) {
        if (auto number = parse_decimal<std::uint64_t>(*id)) {
            // A number that is no device ID could never be dialled by its ID.
            if (auto checked = identity::check_device_id(*number)) f.id = *checked;
        }
    }
    if (auto name = txt_lookup(txt, "name")) {
        // A name that isn't valid UTF-8 becomes empty; the default name is used only when the
        // entry is absent.
        f.name = identity::is_valid_utf8(*name) ? std::string(*name) : std::string();
    } else {
        f.name = std::string(kLanDefaultName);
    }
    if (auto os = txt_lookup(txt, "os")) f.os = parse_decimal<std::int32_t>(*os).value_or(0);
    return f;
}

}  // namespace kestavon::net
