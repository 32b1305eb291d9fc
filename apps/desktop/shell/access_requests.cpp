/*
 * Turns a peer's wish for control into a question on this device's screen and suspends a coroutine
 * until it is settled. The core calls the handler's decide, which starts request_owner_approval
 * while the application still exists and otherwise answers with a denial. The approval enters the
 * sending half of a one-shot channel in the shared pending map, announces the request to the page
 * and waits on the receiving half. A guard object in the coroutine's frame ties the map entry and
 * the closed event to the end of that wait.
 */
#include "shell/access_requests.h"

#include <fmt/format.h>

#include "runtime/logging.h"
#include "shell/event_json.h"

namespace kestavon::desktop {
namespace {

// Ends an open request once, however its wait ends: answered, its sender
// dropped, or the waiting frame cancelled or destroyed by the core.
class OpenRequest {
public:
    OpenRequest(std::shared_ptr<AppState> state, std::shared_ptr<AppContext> app, std::uint64_t id,
                std::uint64_t token)
        : state_(std::move(state)), app_(std::move(app)), id_(id), token_(token) {}
    OpenRequest(const OpenRequest&) = delete;
    OpenRequest& operator=(const OpenRequest&) = delete;
    ~OpenRequest() { close(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        // The token limits this to the guard's own entry: if a later request has been entered
        // under the same id, that one stays. The event goes out either way, even when the answer
        // has already taken the entry from the map.
        state_->pending_access.remove(id_, token_);
        app_->shell().emit("core://access-request-closed", fmt::format("{}", id_));
    }

private:
    std::shared_ptr<AppState> state_;
    std::shared_ptr<AppContext> app_;
    std::uint64_t id_;
    std::uint64_t token_;
    bool closed_ = false;
};

session::PendingDecision refuse() {
    co_return session::AccessDecision::deny();
}

// Holds the application weakly: the application state holds the core, the
// core holds its handler, so a strong reference here would keep all three
// alive for ever.
class ShellAccessHandler final : public session::AccessHandler {
public:
    explicit ShellAccessHandler(std::weak_ptr<AppContext> app) : app_(std::move(app)) {}
    session::PendingDecision decide(session::AccessRequest request) override {
        auto app = app_.lock();
        if (!app) return refuse();
        return request_owner_approval(std::move(app), std::move(request));
    }

private:
    std::weak_ptr<AppContext> app_;
};

}  // namespace

asio::awaitable<session::AccessDecision> request_owner_approval(std::shared_ptr<AppContext> app,
                                                                session::AccessRequest request) {
    const auto log = rt::logger("kestavon_desktop_lib");
    auto state = app->state();
    if (!state) {
        log->warn("Zugriffsanfrage abgelehnt: Anwendung noch nicht bereit fingerprint={}", request.fingerprint);
        co_return session::AccessDecision::deny();
    }
    auto [answer_tx, answer_rx] = rt::oneshot<session::AccessDecision>();
    const auto entered = state->pending_access.insert(request.request_id, request.fingerprint,
                                                      request.peer_on_record, std::move(answer_tx));
    for (const auto& older : entered.withdrawn) {
        if (!older.first) continue;
        if (older.cause == PendingAccess::Cause::Replaced) {
            log->info("Zugriffsanfrage {} durch eine neuere derselben Gegenstelle ersetzt fingerprint={}",
                      older.id, request.fingerprint);
        } else {
            log->warn("Zugriffsanfrage {} verdrängt: zu viele offene Anfragen", older.id);
        }
    }
    // Needs the token, so it can only follow the insert, and it must precede the first co_await: a
    // frame destroyed while suspended there runs this destructor.
    OpenRequest open(state, app, request.request_id, entered.token);

    auto& shell = app->shell();
    shell.emit("core://access-request", access_request_json(request));
    if (co_await shell.window_exists("main")) {
        shell.show("main");
        shell.unminimize("main");
        shell.set_focus("main");
    }
    auto answer = co_await answer_rx.receive();
    // An empty result means the sender was dropped without an answer, for example by a new entry
    // under the same id, and counts as a denial.
    session::AccessDecision decision = answer ? std::move(answer).value() : session::AccessDecision::deny();
    // Closes before the decision is handed back, so the page hears of the end first; the
    // destructor then finds closed_ set and does nothing.
    open.close();
    co_return decision;
}

std::shared_ptr<session::AccessHandler> shell_access_handler(std::shared_ptr<AppContext> app) {
    return std::make_shared<ShellAccessHandler>(std::move(app));
}

}  // namespace kestavon::desktop
