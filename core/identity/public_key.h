#pragma once

#include <array>
#include <cstdint>

namespace kestavon::identity {

// A device's raw 32-byte Ed25519 public key: how peers, the rendezvous server,
// the lockout and the LAN table know a device.
using PublicKey = std::array<std::uint8_t, 32>;

}  // namespace kestavon::identity
