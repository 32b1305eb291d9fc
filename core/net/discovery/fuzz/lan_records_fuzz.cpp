// What the LAN announces: service instance names, TXT strings and addresses,
// as the facility reports them path by path, through the sightings and into
// the directory of devices. Each step of the input is one report; a TXT
// record comes in its wire form (length-prefixed strings).
// Checked: the TXT fields read are sound (a valid device ID, UTF-8 name), the
// own key never enters the directory, every listed device is found by its
// key, and once every path of every name is lost the directory is empty —
// unless a name was seen with two keys, whose earlier key the rules keep.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "identity/device_id.h"
#include "identity/utf8.h"
#include "net/discovery/discovery_browse.h"
#include "net/discovery/discovery_record.h"
#include "net/discovery/mdns_sightings.h"
#include "runtime/hex.h"

namespace {

namespace net = kestavon::net;
using kestavon::identity::PublicKey;

class Input {
public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return pos_ >= bytes_.size(); }
    std::uint8_t byte() { return done() ? 0 : bytes_[pos_++]; }
    std::string text(std::size_t n) {
        n = std::min(n, bytes_.size() - pos_);
        std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        return s;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

PublicKey key_of(std::uint8_t b) {
    PublicKey k{};
    k.fill(b);
    return k;
}

// A TXT record's rdata: strings, each after its length byte.
std::vector<std::string> txt_strings(Input& in, std::size_t rdata_len) {
    std::vector<std::string> out;
    std::size_t used = 0;
    while (used < rdata_len && !in.done()) {
        const std::size_t n = in.byte();
        out.push_back(in.text(n));
        used += 1 + n;
    }
    return out;
}

void check_fields(const net::LanTxtFields& f) {
    if (f.id && !kestavon::identity::check_device_id(*f.id)) __builtin_trap();
    if (!kestavon::identity::is_valid_utf8(f.name)) __builtin_trap();
}

struct Run {
    net::MdnsSightings sightings{std::string(net::kLanServiceType)};
    net::LanDirectory directory;
    const PublicKey own = key_of(1);
    std::set<std::pair<std::string, int>> live;  // (full name, interface)
    std::map<std::string, std::set<PublicKey>> keys_of_name;

    void apply(const std::optional<net::MdnsEvent>& event) {
        if (!event) return;
        if (const auto* r = std::get_if<net::MdnsResolved>(&*event)) {
            const auto fields = net::read_lan_txt(r->txt);
            check_fields(fields);
            if (fields.key && *fields.key != own) keys_of_name[r->full_name].insert(*fields.key);
        }
        net::apply_browse_event(directory, *event, own, std::chrono::steady_clock::now());
    }

    void check_directory() const {
        for (const auto& d : directory.list()) {
            if (d.key == own) __builtin_trap();
            if (!directory.find_by_key(d.key)) __builtin_trap();
        }
    }
};

void one_input(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    Run run;
    for (int step = 0; step < 256 && !in.done(); ++step) {
        const std::uint8_t op = in.byte();
        const std::string full_name = in.text(in.byte() % 4) + "._kestavon._udp.local.";
        const net::MdnsPath path{(op >> 3) & 1, 0};
        switch (op & 7) {
            case 0:
                run.apply(run.sightings.found(full_name, path));
                run.live.insert({full_name, path.interface});
                break;
            case 1:
            case 2: {
                std::vector<std::string> txt;
                // A shortcut to a well-formed key: the own one or one of two others.
                if (op & 0x30) txt.push_back("key=" + kestavon::rt::hex_lower(key_of((op >> 4) & 3)));
                const auto more = txt_strings(in, in.byte());
                txt.insert(txt.end(), more.begin(), more.end());
                std::optional<asio::ip::address> addr;
                if (op & 0x40)
                    addr = asio::ip::make_address_v4(static_cast<std::uint32_t>(0x0a000000 | in.byte()));
                run.apply(run.sightings.resolved(full_name, path, static_cast<std::uint16_t>(in.byte() << 8),
                                                 txt, addr));
                break;
            }
            case 3:
                run.apply(run.sightings.address_added(full_name, path,
                                                      asio::ip::make_address_v4(0x0a000000u | in.byte())));
                break;
            case 4:
                run.apply(run.sightings.address_removed(full_name, path,
                                                        asio::ip::make_address_v4(0x0a000000u | in.byte())));
                break;
            default:
                run.apply(run.sightings.lost(full_name, path));
                run.live.erase({full_name, path.interface});
                break;
        }
        run.check_directory();
    }
    for (const auto& [name, interface] : std::set(run.live))
        run.apply(run.sightings.lost(name, net::MdnsPath{interface, 0}));
    run.check_directory();
    bool remapped = false;
    for (const auto& [name, keys] : run.keys_of_name) remapped = remapped || keys.size() > 1;
    if (!remapped && !run.directory.list().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}
