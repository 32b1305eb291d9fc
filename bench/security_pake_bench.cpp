// Cost of one password proof and of its parts, as a session pays it.

#include <benchmark/benchmark.h>

#include <vector>

#include "identity/secret_bytes.h"
#include "security/lockout.h"
#include "security/pake.h"
#include "support/security/crafted_spake2.h"

namespace {

using namespace kestavon::security;
using kestavon::identity::as_bytes;

const std::vector<std::uint8_t> kNonceA(32, 1), kNonceB(32, 2);

PakeBinding binding() {
    PakeBinding b{kNonceA, kNonceB, {}, {}};
    b.controller_key.fill(0xC0);
    b.controlled_key.fill(0xD0);
    return b;
}

void BM_StartPake(benchmark::State& state) {
    const PakeBinding b = binding();
    for (auto _ : state)
        benchmark::DoNotOptimize(start_pake(PakeRole::Controller, as_bytes("Passwort"), b).message);
}
BENCHMARK(BM_StartPake);

void BM_FinishPake(benchmark::State& state) {
    const PakeBinding b = binding();
    const auto peer = start_pake(PakeRole::Controlled, as_bytes("Passwort"), b).message;
    for (auto _ : state) {
        state.PauseTiming();
        auto started = start_pake(PakeRole::Controller, as_bytes("Passwort"), b);
        state.ResumeTiming();
        auto session = finish_pake(std::move(started.state), peer);
        benchmark::DoNotOptimize(session.ok());
    }
}
BENCHMARK(BM_FinishPake);

// The controlled side's finish of a stranger's message made of a guessed
// password alone: a right guess unblinds to the neutral element, a wrong one
// to a point of the group. Both must cost what an honest message costs, or
// the time of the answer tells the guess.
void BM_FinishPasswordAlone(benchmark::State& state) {
    const PakeBinding b = binding();
    const std::string guess = state.range(0) ? "Passwort" : "Falsch";
    const std::string crafted = kestavon::testsupport::password_only_message('A', guess);
    const std::vector<std::uint8_t> peer(crafted.begin(), crafted.end());
    for (auto _ : state) {
        state.PauseTiming();
        auto started = start_pake(PakeRole::Controlled, as_bytes("Passwort"), b);
        state.ResumeTiming();
        auto session = finish_pake(std::move(started.state), peer);
        benchmark::DoNotOptimize(session.ok());
    }
    state.SetLabel(state.range(0) ? "right guess" : "wrong guess");
}
BENCHMARK(BM_FinishPasswordAlone)->Arg(1)->Arg(0);

// Both ends: two starts, two finishes, two codes made and checked.
void BM_WholeProof(benchmark::State& state) {
    const PakeBinding b = binding();
    for (auto _ : state) {
        auto a = start_pake(PakeRole::Controller, as_bytes("Passwort"), b);
        auto c = start_pake(PakeRole::Controlled, as_bytes("Passwort"), b);
        auto sc = finish_pake(std::move(c.state), a.message);
        auto sa = finish_pake(std::move(a.state), c.message);
        const bool ok =
            verify_confirm_mac(*sc, PakeRole::Controller, confirm_mac(*sa, PakeRole::Controller)) &&
            verify_confirm_mac(*sa, PakeRole::Controlled, confirm_mac(*sc, PakeRole::Controlled));
        if (!ok) state.SkipWithError("proof failed");
    }
}
BENCHMARK(BM_WholeProof);

void BM_LockoutRecordAndCheck(benchmark::State& state) {
    Lockout lockout;
    kestavon::identity::PublicKey key{};
    auto now = Lockout::Clock::now();
    std::uint32_t n = 0;
    for (auto _ : state) {
        key[0] = static_cast<std::uint8_t>(n);
        key[1] = static_cast<std::uint8_t>(n >> 8);
        ++n;
        lockout.record_failure(key, now);
        benchmark::DoNotOptimize(lockout.remaining(key, now));
    }
}
BENCHMARK(BM_LockoutRecordAndCheck);

}  // namespace

BENCHMARK_MAIN();
