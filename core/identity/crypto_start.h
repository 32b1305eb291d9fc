#pragma once
// libsodium is prepared once, where a program starts and before any thread
// uses a key, a signature, SPAKE2 or a random number: its initialisation picks
// the implementations and seeds the generator, and only after it may its
// functions be called from several threads at once. Nothing below the
// program's start initialises it on the side.

namespace kestavon::identity {

// False when the system gives no secure random source; the program cannot run
// then. Calling it again does nothing more.
[[nodiscard]] bool start_crypto();

}  // namespace kestavon::identity
