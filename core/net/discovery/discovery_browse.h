#pragma once
// The browse task: turns the facility's browse events into LAN table entries.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "identity/public_key.h"
#include "net/discovery/lan_directory.h"
#include "net/discovery/mdns_facility.h"

namespace kestavon::net {

class MdnsEventStream;

// Applies one event. A resolved record without a readable `key` entry, or
// with this device's own key, is ignored; malformed id, name or os values fall
// back and never reject a record.
void apply_browse_event(LanDirectory& directory, const MdnsEvent& event, const identity::PublicKey& own_key,
                        std::chrono::steady_clock::time_point now);

// Runs until the stream ends (the facility shut down). Logs nothing; the
// table keeps its content afterwards.
asio::awaitable<void> browse_lan(std::shared_ptr<MdnsEventStream> events,
                                 std::shared_ptr<LanDirectory> directory, identity::PublicKey own_key);

}  // namespace kestavon::net
