// Cost of the file store's operations: every write is flushed to disk (file
// and folder), so a write costs what the disk's flush costs.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "identity/device_identity.h"
#include "identity/os_key_store.h"

namespace {

using kestavon::identity::OsKeyStore;

// Each benchmark function makes its own folder, outside the timed loop. It is declared before the
// store that works in it, so it is destroyed after the store and the folder goes last.
struct ScratchStore {
    ScratchStore() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestavon-bench-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so pattern must be a writable string and
        // holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
    }
    ~ScratchStore() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

void BM_FileStoreWrite(benchmark::State& state) {
    ScratchStore scratch;
    OsKeyStore store(scratch.dir);
    const std::vector<std::uint8_t> value(32, 0x42);
    for (auto _ : state) {
        // The name stays the same on each pass, so after the first one this times writing over a
        // secret that is already there.
        if (!store.store_secret("bench", value).ok()) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_FileStoreWrite)->Unit(benchmark::kMicrosecond);

void BM_FileStoreRead(benchmark::State& state) {
    ScratchStore scratch;
    OsKeyStore store(scratch.dir);
    const std::vector<std::uint8_t> value(32, 0x42);
    // Written before the loop starts, so the flush is not part of the read's time.
    if (!store.store_secret("bench", value).ok()) state.SkipWithError("write failed");
    for (auto _ : state) benchmark::DoNotOptimize(store.load_secret("bench"));
}
BENCHMARK(BM_FileStoreRead)->Unit(benchmark::kMicrosecond);

// What the core's start pays for its identity.
void BM_LoadDeviceKey(benchmark::State& state) {
    ScratchStore scratch;
    OsKeyStore store(scratch.dir);
    // This first call leaves a key in the empty folder; the timed calls then find one to load.
    if (!kestavon::identity::load_or_create_device_key(store).ok()) state.SkipWithError("create failed");
    for (auto _ : state) benchmark::DoNotOptimize(kestavon::identity::load_or_create_device_key(store).ok());
}
BENCHMARK(BM_LoadDeviceKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
