/*
 * Turns the outcome of a command into the pair of flag and JSON text that goes back to the page,
 * and fetches the state a command needs or the refusal to send instead.
 */
#include "shell/command_frame.h"

#include <fmt/format.h>

#include "shell/event_json.h"

namespace kestavon::desktop {

CommandAnswer resolve_json(const nlohmann::ordered_json& value) {
    try {
        return {true, value.dump()};
    } catch (const nlohmann::json::exception& e) {
        return reject_text(e.what());
    }
}

CommandAnswer resolve_null() { return {true, "null"}; }

// Must not throw on bad bytes, since resolve_json calls it from its catch block, where a second
// exception would escape.
CommandAnswer reject_text(std::string_view text) {
    // Replaces bytes that are not UTF-8 rather than failing on them.
    return {false, nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

CommandAnswer reject(const core::UiError& error) { return {false, ui_error_json(error)}; }

std::string state_not_managed(std::string_view command) {
    return fmt::format("state not managed for field `state` on command `{}`: the application is still starting",
                       command);
}

rt::Result<std::shared_ptr<AppState>, CommandAnswer> managed_state(const AppContext& app, const CommandArgs& args) {
    // The caller gets a shared reference of its own, which keeps the state alive while the command
    // is suspended.
    auto state = app.state();
    if (!state) return rt::err(reject_text(state_not_managed(args.command())));
    return state;
}

}  // namespace kestavon::desktop
