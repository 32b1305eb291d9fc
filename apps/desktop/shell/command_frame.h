#pragma once
// What every command body shares: its answer (resolved with a JSON value or
// rejected with one), the encodings of the two kinds of rejection, and the
// lookup of the application state.
//
// A body's own failure is the error record {"code","message"}; the frame's
// refusals before a body runs (unknown command, an argument that cannot be
// read, no application state yet) are a plain JSON string.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "service/ui_error.h"
#include "shell/app_context.h"
#include "shell/command_args.h"

namespace kestavon::desktop {

struct CommandAnswer {
    bool resolved = false;
    std::string json;
};

// The value encoded; a value that cannot be encoded (a text that is not
// UTF-8) rejects with the encoder's text instead.
CommandAnswer resolve_json(const nlohmann::ordered_json& value);
CommandAnswer resolve_null();
// A rejection by the frame: the text as a JSON string.
CommandAnswer reject_text(std::string_view text);
// A body's failure: the error record.
CommandAnswer reject(const core::UiError& error);

// The answer to a call for `command` that needs the application state before
// the setup hook has stored it.
std::string state_not_managed(std::string_view command);

// The application state, or the frame's rejection.
rt::Result<std::shared_ptr<AppState>, CommandAnswer> managed_state(const AppContext& app, const CommandArgs& args);

}  // namespace kestavon::desktop
