/*
 * Parses a call's argument text once and answers the later lookups by key from the result. A parse
 * failure is stored, not reported, until a key is read, so a command that reads no arguments runs
 * even on malformed text.
 */
#include "shell/command_args.h"

#include <fmt/format.h>

namespace kestavon::desktop {

CommandArgs CommandArgs::parse(std::string command, std::string_view args_json) {
    CommandArgs a;
    a.command_ = std::move(command);
    auto parsed = parse_strict_json(args_json, RepeatedKeys::Record);
    if (!parsed) {
        a.parse_error_ = "the arguments are not JSON: " + parsed.error();
    } else if (!parsed->value.is_object()) {
        a.parse_error_ = "the arguments are not a JSON object";
    } else if (parsed->repeated_under.contains(std::string())) {
        a.parse_error_ = "repeated key in the arguments";
    } else {
        a.parsed_ = std::move(parsed).value();
    }
    return a;
}

std::string CommandArgs::rejection(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

rt::Result<const nlohmann::json*, std::string> CommandArgs::lookup(std::string_view key) const {
    if (!parsed_) return rt::err(rejection(key, parse_error_));
    if (parsed_->repeated_under.contains(key)) return rt::err(rejection(key, "repeated key"));
    const auto it = parsed_->value.find(key);
    // Null is a success here: required() turns it into a rejection, optional() into none. A found
    // member is returned as a pointer into parsed_, good only while this object lives.
    if (it == parsed_->value.end()) return static_cast<const nlohmann::json*>(nullptr);
    return &*it;
}

}  // namespace kestavon::desktop
