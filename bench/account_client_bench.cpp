// The account client against the test account service on loopback: one
// call's latency over plain http and over https (every call opens its own
// connection and, over https, makes its own TLS handshake), the same with
// 16 calls at once, and the reading of a large reply. Prints figures;
// asserts nothing.
//
// Usage: account_client_bench [calls, default 300]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/account_request.h"
#include "account/reply_body.h"
#include "identity/volatile_key_store.h"
#include "runtime/runtime.h"
#include "support/account/account_service.h"
#include "support/account/test_ca.h"

namespace {

using namespace kestavon;
using Clock = std::chrono::steady_clock;

// Sums the CPU time of the process's threads, not just the caller's: the requests run on the
// runtime's own threads, and a per-thread clock would miss them. The value has no useful zero, so
// callers subtract two readings.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Takes the vector by value because sorting must not reorder the caller's samples. The index is
// size times p, cut to an integer: 300 samples with p = 0.5 read element 150 of the sorted copy.
// The clamp to size - 1 keeps p = 1 inside the vector, and an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))];
}

void run_sequential(rt::Runtime& runtime, const account::ClientConfig& config,
                    const std::shared_ptr<identity::KeyStore>& store, const std::string& base, int calls,
                    const char* label) {
    std::vector<double> ms;
    int failed = 0;
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        // The lambda captures by reference; that holds because block_on returns only when the
        // coroutine is done. The time taken therefore includes handing the work to the runtime and
        // getting the result back.
        auto r = runtime.block_on([&]() -> asio::awaitable<account::AccountResult> {
            account::AccountRequest request{account::Method::Get, "/v1/me", std::nullopt, true};
            co_return co_await account::account_request(config, base, store, std::move(request));
        });
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Two layers are checked: whether the coroutine delivered a result at all, then whether
        // the account call in it succeeded. A failed call still leaves its time in the samples, so
        // read the latencies together with the failed count.
        if (!r || !*r) ++failed;
    }
    const double cpu = cpu_seconds() - cpu0;
    std::printf("%-28s %5d calls  median %7.2f ms  p99 %7.2f ms  cpu/call %6.2f ms  failed %d\n", label, calls,
                percentile(ms, 0.5), percentile(ms, 0.99), cpu * 1000 / calls, failed);
}

void run_parallel(rt::Runtime& runtime, const account::ClientConfig& config,
                  const std::shared_ptr<identity::KeyStore>& store, const std::string& base, int calls,
                  const char* label) {
    constexpr int kAtOnce = 16;
    const auto t0 = Clock::now();
    int failed = 0;
    for (int done = 0; done < calls; done += kAtOnce) {
        // The handles of one batch. It is joined completely before the next batch starts, so at
        // most 16 calls are in flight and a slow call holds back the following batch.
        std::vector<rt::TaskHandle<account::AccountResult>> batch;
        for (int i = 0; i < kAtOnce; ++i) {
            batch.push_back(runtime.spawn(
                [&]() -> asio::awaitable<account::AccountResult> {
                    account::AccountRequest request{account::Method::Get, "/v1/me", std::nullopt, true};
                    co_return co_await account::account_request(config, base, store, std::move(request));
                },
                "bench call"));
        }
        // Joining starts only after the whole batch was spawned; joining inside the spawn loop
        // would run the calls one after another. The tasks refer to this function's parameters, so
        // they must be finished before it returns.
        for (auto& h : batch) {
            auto r = runtime.block_on([&h]() -> asio::awaitable<bool> {
                auto joined = co_await h.join();
                co_return joined && *joined;
            });
            if (!r || !*r) ++failed;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-28s %5d calls  %7.0f calls/s (16 at once)  failed %d\n", label, calls, calls / seconds, failed);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number makes atoi return 0, which the lower bound lifts to 16, one full
    // parallel batch.
    const int calls = argc > 1 ? std::max(16, std::atoi(argv[1])) : 300;
    rt::Runtime runtime(rt::RuntimeOptions{4, 2});
    auto store = std::make_shared<identity::VolatileKeyStore>();

    const auto certs = testsupport::make_test_certificates();
    // The process id in the name keeps two benches running at the same time from overwriting or
    // deleting each other's certificate.
    const auto dir = std::filesystem::temp_directory_path() / ("kestavon-bench-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    testsupport::write_pem(dir / "ca.pem", certs.ca_pem);

    auto plain = testsupport::AccountService::start({});
    testsupport::AccountService::Config tls_config;
    tls_config.tls = certs.server;
    auto tls = testsupport::AccountService::start(tls_config);
    if (!plain || !tls) {
        std::fprintf(stderr, "cannot start the test account service\n");
        return 1;
    }
    for (auto* s : {plain->get(), tls->get()}) {
        s->book().add_account("bench@example.test", "passwort-passwort");
    }
    // One token for both books: each service accepts its own.
    account::ClientConfig config;
    // Answers each variable name with nothing, so what the client asks through this hook does not
    // depend on the machine's environment.
    config.env = [](const char*) { return std::optional<std::string>(); };
    config.ca_file = (dir / "ca.pem").string();

    (void)store->store_secret(identity::kAccountTokenSecret,
                              identity::as_bytes((*plain)->book().issue_token("bench@example.test")));
    // Both plain runs must end before the next store_secret: the two services share one key store
    // entry, and the second token replaces the first.
    run_sequential(runtime, config, store, (*plain)->base_url(), calls, "GET /v1/me over http");
    run_parallel(runtime, config, store, (*plain)->base_url(), calls, "GET /v1/me over http");
    (void)store->store_secret(identity::kAccountTokenSecret,
                              identity::as_bytes((*tls)->book().issue_token("bench@example.test")));
    run_sequential(runtime, config, store, (*tls)->base_url(), calls, "GET /v1/me over https");
    run_parallel(runtime, config, store, (*tls)->base_url(), calls, "GET /v1/me over https");

    // Reading a reply: 1 MB of JSON in windows-1252, decoded and parsed.
    std::string body = "[";
    while (body.size() < 1'000'000) body += "{\"name\":\"J\xFCrgen \x80\",\"n\":12345},";
    // The loop leaves a trailing comma, which becomes the closing bracket. One item is 30 bytes,
    // so 33334 items after the opening bracket give 1,000,021 bytes, the first length that reaches
    // the limit.
    body.back() = ']';
    const auto t0 = Clock::now();
    constexpr int kReads = 20;
    std::size_t items = 0;
    // Adding up the sizes uses each parsed result; divided by kReads below, the sum is the item
    // count of one read.
    for (int i = 0; i < kReads; ++i) items += account::reply_value(body, "application/json; charset=iso-8859-1").size();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kReads;
    std::printf("%-28s %5zu items  %7.2f ms per MB\n", "reply_value windows-1252", items / kReads, ms);

    std::filesystem::remove_all(dir);
    return 0;
}
