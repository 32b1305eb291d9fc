#include "net/connect/punch.h"

#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <random>
#include <system_error>
#include <string>
#include <variant>

#include "net/base/socket_addr_text.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/logging.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace kestavon::net {
namespace {

using Clock = std::chrono::steady_clock;

// How a candidate task ended abnormally, in the runtime's words.
struct Abnormal {
    std::string description;
};

using Finished = std::variant<rt::Result<PeerConnection, CandidateFailure>, Abnormal>;

std::string abnormal_description(const std::exception_ptr& e) {
    return (rt::is_operation_aborted(e) ? rt::TaskFailure::aborted(e) : rt::TaskFailure::exception(e))
        .description();
}

rt::ScopedTask<void> start_candidate(const asio::any_io_executor& ex, asio::ip::udp::endpoint addr,
                                     const std::shared_ptr<DeviceEndpoint>& endpoint,
                                     const identity::PublicKey& expected, rt::Sender<Finished> results) {
    return rt::spawn(
        ex,
        [addr, endpoint, expected, results]() mutable -> asio::awaitable<void> {
            std::exception_ptr failure;
            try {
                auto r = co_await probe_candidate(addr, std::move(endpoint), expected);
                // Room for every candidate's result was made up front.
                (void)results.try_send(Finished(std::move(r)));
                co_return;
            } catch (...) {
                failure = std::current_exception();
            }
            (void)results.try_send(Finished(Abnormal{abnormal_description(failure)}));
        },
        "punch candidate");
}

}  // namespace

asio::awaitable<rt::Result<PeerConnection, CandidateFailure>> probe_candidate(
    asio::ip::udp::endpoint addr, std::shared_ptr<DeviceEndpoint> endpoint, identity::PublicKey expected) {
    auto r = co_await dial(std::move(endpoint), addr, expected);
    if (!r) co_return rt::err(CandidateFailure{addr, std::move(r).error()});
    co_return std::move(*r);
}

asio::awaitable<std::optional<PeerConnection>> race_candidates(
    std::vector<asio::ip::udp::endpoint> candidates, std::chrono::milliseconds timeout,
    std::shared_ptr<DeviceEndpoint> endpoint, identity::PublicKey expected) {
    if (candidates.empty()) co_return std::nullopt;
    const auto ex = co_await asio::this_coro::executor;
    auto log = rt::logger(kPunchLogTarget);

    // The task set: results arrive in the order the tasks end; the channel
    // closes once every task has ended and dropped its sender. Declared before
    // the tasks so that, on the way out, the tasks are aborted first and any
    // connection left uncollected is released with the channel.
    auto [sender, results] = rt::channel<Finished>(candidates.size());
    std::vector<rt::ScopedTask<void>> tasks;
    tasks.reserve(candidates.size());
    for (const auto& addr : candidates)
        tasks.push_back(start_candidate(ex, addr, endpoint, expected, sender));
    { auto drop = std::move(sender); }
    const auto deadline = Clock::now() + timeout;

    std::minstd_rand coin(std::random_device{}());
    for (;;) {
        // Something from the set (inner none: every task has ended), or none
        // when only the deadline woke us.
        std::optional<std::optional<Finished>> got;
        if (const auto now = Clock::now(); now < deadline) {
            auto r = co_await rt::with_timeout(deadline - now, results.receive());
            if (r) got = std::move(*r);
        }
        const bool deadline_ready = Clock::now() >= deadline;
        if (deadline_ready && !got) {
            auto t = results.try_receive();
            if (t)
                got.emplace(std::move(*t));
            else if (t.error() == rt::TryReceiveError::Closed)
                got.emplace(std::nullopt);
        }
        // Neither side wins a tie systematically.
        if (got && deadline_ready && (coin() & 1)) got.reset();
        if (!got || !*got) co_return std::nullopt;

        auto& finished = **got;
        if (auto* abnormal = std::get_if<Abnormal>(&finished)) {
            log->debug("Kandidaten-Task abgebrochen error={}", abnormal->description);
            continue;
        }
        auto& result = std::get<0>(finished);
        if (result) co_return std::move(*result);
        log->debug("Kandidat fehlgeschlagen addr={} error={}", socket_addr_text(result.error().addr),
                   result.error().error.message());
    }
}

void punch_responder(const asio::any_io_executor& ex, std::vector<asio::ip::udp::endpoint> candidates,
                     std::chrono::milliseconds timeout, std::shared_ptr<DeviceEndpoint> endpoint,
                     identity::PublicKey expected) {
    auto detached = rt::spawn(
        ex,
        [candidates = std::move(candidates), timeout, endpoint = std::move(endpoint),
         expected]() mutable -> asio::awaitable<void> {
            // Released at once: the dials only had to open our NAT.
            (void)co_await race_candidates(std::move(candidates), timeout, std::move(endpoint), expected);
        },
        "punch responder");
}

}  // namespace kestavon::net
