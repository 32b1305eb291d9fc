// The readers of JSON the shell takes from outside: settings.json, and a
// page's command arguments with every kind of argument the commands read.
// Any input must end in a value or an error, never a crash, a hang or an
// unbounded allocation.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/command_args.h"
#include "shell/input_arg.h"
#include "shell/json_value_readers.h"
#include "shell/session_command_arg.h"
#include "shell/settings.h"
#include "shell/strict_json.h"

using namespace kestavon::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto file = parse_strict_json(text, RepeatedKeys::Refuse)) {
        if (auto settings = settings_from_json(file->value)) (void)settings_file_text(*settings);
    }

    const auto args = CommandArgs::parse("fuzz", text);
    (void)args.required("session", read_u64);
    (void)args.required("index", read_u32);
    (void)args.required("amountCents", read_i64);
    (void)args.required("accept", read_bool);
    (void)args.optional("password", read_text);
    (void)args.required("x", read_f32);
    (void)args.required("event", read_input_arg);
    (void)args.required("command", read_session_command_arg);
    (void)args.required("signal", read_call_signal);
    (void)args.required("settings", settings_from_json);
    return 0;
}
