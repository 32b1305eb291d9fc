#pragma once
// The stranger scenarios of core_service_bench, against a device that runs
// as a core peer program of its own (so that an older build's can be
// measured alike).

namespace kestavon::bench {

// Prints figures; 0 unless the device could not be started.
int run_strangers(const char* core_peer_program);

}  // namespace kestavon::bench
