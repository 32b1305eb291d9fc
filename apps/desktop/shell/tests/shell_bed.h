#pragma once
// The desktop shell in a test: a runtime, the recording window system, an
// application context with its own home folder, and dispatch(name, json)
// driving the real dispatcher and command frames.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "identity/volatile_key_store.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "shell/app_context.h"
#include "shell/dispatcher.h"
#include "support/shell/recording_shell.h"
#include "test_env.h"

namespace kestavon::desktop::testing {

using namespace std::chrono_literals;

struct Answer {
    bool resolved = false;
    std::string json;
    bool answered = false;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.answered ? (a.resolved ? "resolved " : "rejected ") : "unanswered ") << a.json;
}

// Sends one command call through `send` and waits for its one answer.
inline Answer answer_of(const std::function<void(CommandReply)>& send, std::chrono::milliseconds limit) {
    auto answers = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto fut = answers->get_future();
    send([answers, count](bool resolved, std::string json) {
        if (count->fetch_add(1) == 0) answers->set_value(Answer{resolved, std::move(json), true});
        else ADD_FAILURE() << "answered twice: " << json;
    });
    if (fut.wait_for(limit) != std::future_status::ready) return Answer{};
    return fut.get();
}

class ShellBed {
public:
    explicit ShellBed(std::map<std::string, std::string> extra_env = {}) {
        std::map<std::string, std::string> vars{{"HOME", (dir.path() / "home").string()}};
        vars.merge(extra_env);
        std::filesystem::create_directories(dir.path() / "home");
        config.shell = shell;
        config.env = env_of(vars);
        config.host_name = [] { return std::optional<std::string>("testhost"); };
        config.install = InstallContext{config.env, std::nullopt};
    }
    ~ShellBed() {
        runtime.stop();
        runtime.join();
    }

    // Makes the context from `config` (call once, after adjusting config).
    AppContext& context() {
        if (!app) {
            app = std::make_shared<AppContext>(runtime, config);
            dispatcher = std::make_shared<Dispatcher>(app);
        }
        return *app;
    }

    // An application state whose core is not running: for the commands and
    // handlers that never reach the core.
    std::shared_ptr<AppState> manage_without_core() {
        auto state = std::make_shared<AppState>("volatile", std::make_shared<identity::VolatileKeyStore>(),
                                                core::Core(nullptr), Settings{});
        context().manage(state);
        return state;
    }

    // One call through the dispatcher, answered within `limit`.
    Answer dispatch(const std::string& name, const std::string& args_json,
                    std::chrono::milliseconds limit = 10s) {
        context();
        return answer_of([&](CommandReply reply) { dispatcher->dispatch(name, args_json, std::move(reply)); }, limit);
    }

    // Runs a task on the runtime to its end, within `limit`.
    template <class F>
    auto run(F f, std::chrono::milliseconds limit = 10s) {
        using T = typename decltype(f())::value_type;
        auto outcome = runtime.block_on([&f, limit]() -> asio::awaitable<rt::Result<T, rt::Elapsed>> {
            co_return co_await rt::with_timeout(limit, f());
        });
        if (!outcome) outcome.error().rethrow();
        if (!*outcome) throw std::runtime_error("test task did not finish in time");
        if constexpr (!std::is_void_v<T>) return std::move(**outcome);
    }

    TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{3, 2}};
    std::shared_ptr<testsupport::RecordingShell> shell = std::make_shared<testsupport::RecordingShell>();
    DesktopConfig config;
    std::shared_ptr<AppContext> app;
    std::shared_ptr<Dispatcher> dispatcher;
};

}  // namespace kestavon::desktop::testing
