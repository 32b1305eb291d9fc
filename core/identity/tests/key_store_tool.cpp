// A second process for the file-store tests: writes a known identity into a
// store folder, or prints what a store folder holds.
//   key_store_tool DIR write
//   key_store_tool DIR read   -> "id=… name=… seed=<length> password=<text|none>"

#include <cstdio>
#include <string>
#include <vector>

#include "identity/os_key_store.h"
#include "identity/crypto_start.h"

using kestavon::identity::kAccessPasswordSecret;
using kestavon::identity::OsKeyStore;

// Exit status 0 means done, 1 that libsodium or a store operation failed, and 2 a wrong argument
// count or an unknown command. The calling test treats anything but 0 as a failure.
int main(int argc, char** argv) {
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    if (argc != 3) return 2;
    OsKeyStore store(argv[1]);
    const std::string cmd = argv[2];
    if (cmd == "write") {
        const std::vector<std::uint8_t> seed(32, 0xA5);
        const std::string password = "Passwort!";
        // The chain stops at the first failed store, so entries written before it remain in the
        // folder.
        const bool ok = store.store_secret_key(seed).ok() && store.store_device_id(123456782).ok() &&
                        store.store_device_name("Werkstatt").ok() &&
                        store
                            .store_secret(kAccessPasswordSecret,
                                          std::span(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                    password.size()))
                            .ok();
        return ok ? 0 : 1;
    }
    if (cmd == "read") {
        auto id = store.load_device_id();
        auto name = store.load_device_name();
        auto seed = store.load_secret_key();
        auto password = store.load_secret(kAccessPasswordSecret);
        // These tests ask only whether reading worked. An entry that is merely absent passes and
        // is printed as "none" below.
        if (!id || !name || !seed || !password) return 1;
        // The temporary strings behind the c_str() calls live until the end of the full
        // expression, so the pointers stay valid while printf runs.
        std::printf("id=%s name=%s seed=%s password=%s\n", *id ? std::to_string(**id).c_str() : "none",
                    *name ? (*name)->c_str() : "none",
                    *seed ? std::to_string((*seed)->size()).c_str() : "none",
                    *password ? std::string((*password)->begin(), (*password)->end()).c_str() : "none");
        return 0;
    }
    return 2;
}
