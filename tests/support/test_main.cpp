// The main of every test program: libsodium is prepared once, as the
// program's own start does, before any test runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "identity/crypto_start.h"

int main(int argc, char** argv) {
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
