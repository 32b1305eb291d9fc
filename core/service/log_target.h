#pragma once

namespace kestavon::core {

// The core service's log target.
inline constexpr const char* kCoreLog = "kestavon_core";

}  // namespace kestavon::core
