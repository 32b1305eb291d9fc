#include <gtest/gtest.h>

#include "runtime/task.h"
#include "shell/access_requests.h"
#include "shell_bed.h"
#include "support/general/eventually.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;

using testing::ShellBed;

// Sets no peer id, so the shown payload carries "peer_id":null. The fingerprint tells peers apart:
// tests that need several peers open at once must pass different ones. A device on record is made
// by setting peer_on_record on the result.
session::AccessRequest request(std::uint64_t id, std::string fingerprint = "fp-1") {
    session::AccessRequest r;
    r.request_id = id;
    r.peer.set_name("Laptop");
    r.fingerprint = std::move(fingerprint);
    r.path = protocol::PATH_KIND_LAN;
    return r;
}

using DecisionTask = rt::TaskHandle<session::AccessDecision>;

// Returns at once, with the request perhaps not yet entered. The lambda is mutable so that it can
// move its captured request into the call; the task uses the bed's executor and must be ended
// while the bed lives.
DecisionTask ask(ShellBed& bed, session::AccessRequest r) {
    return rt::spawn(
        bed.runtime.executor(),
        [app = bed.app, r = std::move(r)]() mutable { return request_owner_approval(app, std::move(r)); }, "ask");
}

// Waits for the task's decision. A task that failed or was aborted has none, so its failure is
// rethrown here and fails the test with the original cause. Call it once per task, and not after
// abandon().
session::AccessDecision outcome(ShellBed& bed, DecisionTask& task) {
    auto r = bed.run([&]() -> asio::awaitable<rt::Result<session::AccessDecision, rt::TaskFailure>> {
        co_return co_await task.join();
    });
    if (!r) r.error().rethrow();
    return std::move(r).value();
}

// Stops a waiting request the way the core does when its session ends, and
// waits until the task has wound down.
void abandon(ShellBed& bed, DecisionTask& task) {
    // The abort must come before the join: nobody answers this request, so a join alone would keep
    // waiting. An aborted task joins with a failure, hence the expected false below.
    task.abort();
    auto joined = bed.run([&]() -> asio::awaitable<rt::Result<session::AccessDecision, rt::TaskFailure>> {
        co_return co_await task.join();
    });
    EXPECT_FALSE(joined);
}

// Counts exact matches of event name and whole payload. Closed events carry just the id as text,
// so "5" does not match "50".
std::size_t count_emits(const testsupport::RecordingShell& shell, const std::string& event, const std::string& payload) {
    std::size_t n = 0;
    for (const auto& e : shell.emits()) n += e.event == event && e.payload == payload;
    return n;
}

TEST(AccessRequests, AnsweredRequestIsShownTheWindowBroughtForwardAndClosedOnce) {
    ShellBed bed;
    bed.context();
    auto state = bed.manage_without_core();
    // 9007199254740992 - 2 = 9007199254740990, close to the largest integer a double holds
    // exactly. A detour through a less exact number on the way out or back would change the digits
    // compared below.
    const std::uint64_t id = (std::uint64_t{1} << 53) - 2;
    auto task = ask(bed, request(id));
    ASSERT_TRUE(bed.shell->wait_for_emit("core://access-request", 5s));
    EXPECT_EQ(bed.shell->emits_named("core://access-request")[0].payload,
              R"({"request_id":9007199254740990,"peer_name":"Laptop","peer_id":null,"peer_confirmed":false,)"
              R"("fingerprint":"fp-1","path":"lan"})");
    EXPECT_TRUE(state->pending_access.contains(id));
    // The event and the window calls are recorded separately, so having seen the event does not
    // prove that all three calls were made.
    ASSERT_TRUE(bed.shell->wait_for_window_ops(3, 5s));
    const auto ops = bed.shell->window_ops();
    ASSERT_EQ(ops.size(), 3u);
    // Joining the names checks the order too: the window is shown, then unminimized, then focused.
    EXPECT_EQ(ops[0].op + ops[1].op + ops[2].op, "showunminimizefocus");
    EXPECT_EQ(ops[2].label, "main");

    const auto answer = bed.dispatch("access_respond",
                                     R"({"requestId":9007199254740990,"accept":true,"permissions":)"
                                     R"({"remote_control":false,"clipboard":true,"file_transfer":false,"audio":true}})");
    EXPECT_TRUE(answer.resolved) << answer;
    EXPECT_EQ(answer.json, "null");
    const auto decision = outcome(bed, task);
    ASSERT_TRUE(decision.is_allow());
    EXPECT_FALSE(decision.permissions()->remote_control());
    // The answer has no view_only member; it follows from remote_control being false.
    EXPECT_TRUE(decision.permissions()->view_only());
    EXPECT_TRUE(decision.permissions()->clipboard());
    EXPECT_TRUE(decision.permissions()->audio());
    EXPECT_FALSE(state->pending_access.contains(id));
    EXPECT_EQ(count_emits(*bed.shell, "core://access-request-closed", "9007199254740990"), 1u);

    // The first answer used up the entry, so the same id now gets the no_request error instead of
    // a second decision.
    const auto again = bed.dispatch("access_respond", R"({"requestId":9007199254740990,"accept":true})");
    EXPECT_FALSE(again.resolved);
    EXPECT_EQ(again.json, R"({"code":"no_request","message":"Anfrage ist nicht mehr offen"})");
}

// Runs one answer per fresh bed, so the fixed id 5 never meets an entry of an earlier case. A
// refusal wins over whatever permissions come with it; absent or null permissions grant remote
// control and nothing else; an unknown member such as "x" is ignored.
TEST(AccessRequests, TheAnswersDecisionTable) {
    struct Case {
        const char* args;  // after "requestId"
        bool allow;
        bool remote_control = false, view_only = false, clipboard = false, file_transfer = false, audio = false;
    };
    const std::vector<Case> cases = {
        {R"("accept":false,"permissions":{"remote_control":true,"clipboard":true,"file_transfer":true,"audio":true})",
         false},
        {R"("accept":true)", true, true, false, false, false, false},
        {R"("accept":true,"permissions":null)", true, true, false, false, false, false},
        {R"("accept":true,"permissions":{"remote_control":true,"clipboard":false,"file_transfer":true,"audio":false,"x":1})",
         true, true, false, false, true, false},
        {R"("accept":true,"permissions":{"remote_control":false,"clipboard":false,"file_transfer":false,"audio":false})",
         true, false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ShellBed bed;
        bed.context();
        bed.manage_without_core();
        auto task = ask(bed, request(5));
        ASSERT_TRUE(bed.shell->wait_for_emit("core://access-request", 5s));
        const auto answer = bed.dispatch("access_respond", std::string(R"({"requestId":5,)") + c.args + "}");
        ASSERT_TRUE(answer.resolved) << answer;
        const auto d = outcome(bed, task);
        ASSERT_EQ(d.is_allow(), c.allow);
        // A refusal carries no permissions to compare.
        if (!c.allow) continue;
        EXPECT_EQ(d.permissions()->remote_control(), c.remote_control);
        EXPECT_EQ(d.permissions()->view_only(), c.view_only);
        EXPECT_EQ(d.permissions()->clipboard(), c.clipboard);
        EXPECT_EQ(d.permissions()->file_transfer(), c.file_transfer);
        EXPECT_EQ(d.permissions()->audio(), c.audio);
        // The answer's permissions have no member for restart or shutdown, so an approval must
        // leave both off.
        EXPECT_FALSE(d.permissions()->restart());
        EXPECT_FALSE(d.permissions()->shutdown());
    }
}

TEST(AccessRequests, MalformedAnswersAreRefusedByTheFrameAndTheRequestStaysOpen) {
    ShellBed bed;
    bed.context();
    auto state = bed.manage_without_core();
    auto task = ask(bed, request(9));
    ASSERT_TRUE(bed.shell->wait_for_emit("core://access-request", 5s));
    // One defect per entry: a missing member, a negative, fractional-form or quoted id, a number
    // for a boolean, permissions that lack "audio" or hold null for it, a repeated key, and an
    // array in place of the object.
    for (const char* bad : {
             R"({"accept":true})",
             R"({"requestId":9})",
             R"({"requestId":-9,"accept":true})",
             R"({"requestId":9.0,"accept":true})",
             R"({"requestId":"9","accept":true})",
             R"({"requestId":9,"accept":1})",
             R"({"requestId":9,"accept":true,"permissions":{"remote_control":true,"clipboard":true,"file_transfer":true}})",
             R"({"requestId":9,"accept":true,"permissions":{"remote_control":true,"clipboard":true,"file_transfer":true,"audio":null}})",
             R"({"requestId":9,"accept":true,"permissions":{"remote_control":true,"remote_control":false,"clipboard":true,"file_transfer":true,"audio":true}})",
             R"({"requestId":9,"accept":true,"permissions":[true,true,true,true]})",
         }) {
        SCOPED_TRACE(bad);
        const auto answer = bed.dispatch("access_respond", bad);
        EXPECT_FALSE(answer.resolved);
        // A refused frame answers with a plain JSON string, unlike the object with "code" that a
        // well-formed answer to a closed request gets.
        EXPECT_TRUE(answer.json.starts_with("\"invalid args `")) << answer;
        EXPECT_TRUE(state->pending_access.contains(9));
    }
    // A valid answer still reaches the waiting task, so the bad ones neither consumed the request
    // nor decided it.
    EXPECT_TRUE(bed.dispatch("access_respond", R"({"requestId":9,"accept":false})").resolved);
    EXPECT_FALSE(outcome(bed, task).is_allow());
}

TEST(AccessRequests, ReplacementAndWithdrawalEndEachRequestWithOneClosedEvent) {
    ShellBed bed;
    bed.context();
    auto state = bed.manage_without_core();

    // The same id again: the older wait ends as a refusal.
    auto first = ask(bed, request(7, "fp-a"));
    ASSERT_TRUE(bed.shell->wait_for_emit("core://access-request", 5s));
    auto second = ask(bed, request(7, "fp-b"));
    // Joining the older task first means its clean-up has run by the time the map is checked. That
    // clean-up must not remove the entry now stored under the same id 7.
    EXPECT_FALSE(outcome(bed, first).is_allow());
    ASSERT_TRUE(bed.shell->wait_for_emits(
        [](const auto& emits) {
            return std::count_if(emits.begin(), emits.end(),
                                 [](const auto& e) { return e.event == "core://access-request"; }) == 2;
        },
        5s));
    EXPECT_TRUE(state->pending_access.contains(7)) << "the newer request stays open";

    // Withdrawn by the core's time limit.
    auto timed_out = bed.run([&]() -> asio::awaitable<rt::Result<session::AccessDecision, rt::Elapsed>> {
        co_return co_await rt::with_timeout(50ms, request_owner_approval(bed.app, request(11, "fp-c")));
    });
    // The time limit drops the wait without an answer or an abort; the entry must still go and the
    // closed event still be sent.
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(state->pending_access.contains(11));
    EXPECT_EQ(count_emits(*bed.shell, "core://access-request-closed", "11"), 1u);
    EXPECT_EQ(bed.dispatch("access_respond", R"({"requestId":11,"accept":true})").json,
              R"({"code":"no_request","message":"Anfrage ist nicht mehr offen"})");

    // Withdrawn because the session ended: the wait is dropped.
    abandon(bed, second);
    // Two closed events for id 7 are due: one for the replaced request, one for the request just
    // abandoned.
    EXPECT_TRUE(bed.shell->wait_for_emits(
        [](const auto& emits) {
            return std::count_if(emits.begin(), emits.end(), [](const auto& e) {
                       return e.event == "core://access-request-closed" && e.payload == "7";
                   }) == 2;
        },
        5s));
    EXPECT_FALSE(state->pending_access.contains(7));
    EXPECT_EQ(state->pending_access.size(), 0u);
    // Leaves time for a surplus event to arrive; without the pause a late third one could be
    // missed.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_emits(*bed.shell, "core://access-request-closed", "7"), 2u) << "one per request, no more";
}

TEST(AccessRequests, RequestsBeforeTheStateExistsAreRefusedUnseen) {
    ShellBed bed;
    bed.context();
    // Before the setup hook stored the state.
    auto early = ask(bed, request(1));
    EXPECT_FALSE(outcome(bed, early).is_allow());
    EXPECT_TRUE(bed.shell->emits().empty());
}

// How often request `id` was shown.
std::size_t shown(const std::vector<testsupport::RecordedEmit>& emits, std::uint64_t id) {
    // The comma in the searched text ends the number: without it, id 20 would also be found in the
    // payload of id 200.
    std::size_t n = 0;
    for (const auto& e : emits)
        n += e.event == "core://access-request" &&
             e.payload.find("\"request_id\":" + std::to_string(id) + ",") != std::string::npos;
    return n;
}

// Asks and waits until the request is shown: the requests enter one by one,
// in this order.
DecisionTask ask_shown(ShellBed& bed, session::AccessRequest r) {
    // Copied before the move below, since the request is given away while its id is still needed
    // for the wait.
    const auto id = r.request_id;
    auto task = ask(bed, std::move(r));
    EXPECT_TRUE(bed.shell->wait_for_emits([id](const auto& e) { return shown(e, id) == 1; }, 10s)) << id;
    return task;
}

// Strangers holding every open place: a device on record is shown and stays
// open however many follow; a newcomer is shown too, and each request that
// makes room is told it found none ("zu viele offene Anfragen"), never that
// the owner declined.
TEST(AccessRequests, StrangersHoldingEveryPlaceKeepNobodyFromBeingShown) {
    // The indexes below subtract kStrangers from these counts without sign, so the smaller count,
    // 3, must not be less than kStrangers.
    for (const std::uint64_t strangers : {std::uint64_t{3}, std::uint64_t{30}}) {
        SCOPED_TRACE(strangers);
        ShellBed bed;
        bed.context();
        auto state = bed.manage_without_core();
        std::vector<DecisionTask> held;
        for (std::uint64_t i = 1; i <= strangers; ++i)
            held.push_back(ask_shown(bed, request(i, "fp-" + std::to_string(i))));
        // Every stranger past the places made an older one give way.
        for (std::uint64_t i = 0; i + PendingAccess::kStrangers < strangers; ++i)
            EXPECT_TRUE(outcome(bed, held[i]).is_busy()) << i;

        auto own = request(100, "fp-own");
        own.peer_on_record = true;
        auto known = ask_shown(bed, own);
        auto newcomer = ask_shown(bed, request(101, "fp-new"));
        // The stranger that came first of those still open made room.
        EXPECT_TRUE(outcome(bed, held[strangers - PendingAccess::kStrangers]).is_busy());
        // Ids start at 1 and indexes at 0, so held[n] is request n + 1: the one pushed out by the
        // newcomer has the id strangers - kStrangers + 1.
        EXPECT_EQ(count_emits(*bed.shell, "core://access-request-closed",
                              std::to_string(strangers - PendingAccess::kStrangers + 1)),
                  1u);
        // More strangers: the device on record keeps its place.
        std::vector<DecisionTask> more;
        for (std::uint64_t i = 200; i < 210; ++i)
            more.push_back(ask_shown(bed, request(i, "fp-" + std::to_string(i))));
        // Room is made in order of arrival, so the ten later strangers push out the older ones and
        // then the newcomer.
        EXPECT_TRUE(outcome(bed, newcomer).is_busy());
        EXPECT_TRUE(state->pending_access.contains(100));
        EXPECT_LE(state->pending_access.size(), PendingAccess::kStrangers + PendingAccess::kOnRecord);
        EXPECT_TRUE(bed.dispatch("access_respond", R"({"requestId":100,"accept":true})").resolved);
        EXPECT_TRUE(outcome(bed, known).is_allow());
        // Many of these tasks have already ended as busy; the aborts are for those still waiting.
        // They wind down on their own time, so the map is polled until it is empty.
        for (auto& t : more) t.abort();
        for (auto& t : held) t.abort();
        EXPECT_TRUE(testsupport::eventually([&] { return state->pending_access.size() == 0; }));
    }
}

// The places on record make room only for one another.
TEST(AccessRequests, DevicesOnRecordMakeRoomOnlyForOneAnother) {
    ShellBed bed;
    bed.context();
    auto state = bed.manage_without_core();
    std::vector<DecisionTask> own;
    // One request more than there are places on record, so exactly the first, own[0], has to give
    // way.
    for (std::uint64_t i = 1; i <= PendingAccess::kOnRecord + 1; ++i) {
        auto r = request(i, "fp-own-" + std::to_string(i));
        r.peer_on_record = true;
        own.push_back(ask_shown(bed, r));
    }
    EXPECT_TRUE(outcome(bed, own[0]).is_busy());
    auto stranger = ask_shown(bed, request(50, "fp-stranger"));
    for (std::uint64_t i = 2; i <= PendingAccess::kOnRecord + 1; ++i)
        EXPECT_TRUE(state->pending_access.contains(i));
    // Starts at 1 because own[0] was already joined with a decision, while abandon() expects a
    // join that fails.
    for (std::size_t i = 1; i < own.size(); ++i) abandon(bed, own[i]);
    abandon(bed, stranger);
}

// A controller that reconnects while its first request waits asks again: the
// newer request is shown, the older one withdrawn and ended as one that found
// no place, not as the owner's refusal.
TEST(AccessRequests, APeersRetryReplacesItsOpenRequest) {
    ShellBed bed;
    bed.context();
    auto state = bed.manage_without_core();
    auto other = ask(bed, request(4, "fp-other"));
    auto first = ask(bed, request(5, "fp-x"));
    ASSERT_TRUE(bed.shell->wait_for_emits(
        [](const auto& e) {
            return std::count_if(e.begin(), e.end(),
                                 [](const auto& x) { return x.event == "core://access-request"; }) == 2;
        },
        5s));
    // Same fingerprint as request 5 but a new id: the peer is recognized by its fingerprint. Both
    // earlier requests were shown before this point, so the retry surely comes later.
    auto retry = ask(bed, request(6, "fp-x"));
    EXPECT_TRUE(outcome(bed, first).is_busy());
    ASSERT_TRUE(bed.shell->wait_for_emits(
        [](const auto& e) {
            return std::count_if(e.begin(), e.end(),
                                 [](const auto& x) { return x.event == "core://access-request"; }) == 3;
        },
        5s));
    EXPECT_EQ(count_emits(*bed.shell, "core://access-request-closed", "5"), 1u);
    EXPECT_FALSE(state->pending_access.contains(5));
    EXPECT_TRUE(state->pending_access.contains(4)) << "another peer's request is left alone";
    // A late answer to the withdrawn id must not be taken for one to its successor, request 6,
    // which is still open.
    EXPECT_EQ(bed.dispatch("access_respond", R"({"requestId":5,"accept":true})").json,
              R"({"code":"no_request","message":"Anfrage ist nicht mehr offen"})");

    EXPECT_TRUE(bed.dispatch("access_respond", R"({"requestId":6,"accept":true})").resolved);
    EXPECT_TRUE(outcome(bed, retry).is_allow());
    EXPECT_EQ(count_emits(*bed.shell, "core://access-request-closed", "6"), 1u);
    // Counted again after the answer, because closing request 6 must not announce request 5 a
    // second time.
    EXPECT_EQ(count_emits(*bed.shell, "core://access-request-closed", "5"), 1u)
        << "one closed event per request";
    abandon(bed, other);
}

TEST(AccessRequests, WithoutAMainWindowTheRequestIsStillShown) {
    ShellBed bed;
    bed.context();
    bed.manage_without_core();
    // With no window to bring forward, the request must still be announced, and later closed, by
    // events alone.
    bed.shell->remove_window("main");
    auto task = ask(bed, request(3));
    ASSERT_TRUE(bed.shell->wait_for_emit("core://access-request", 5s));
    EXPECT_TRUE(bed.shell->window_ops().empty());
    abandon(bed, task);
    EXPECT_TRUE(bed.shell->wait_for_emit("core://access-request-closed", 5s));
}

}  // namespace
}  // namespace kestavon::desktop
