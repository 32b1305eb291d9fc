#pragma once
// The arguments of one command call as the command frame reads them: a JSON
// object whose members are read by key, each with a strict reader. A member
// that cannot be read rejects the call with the text
//
//   invalid args `<key>` for command `<command>`: <reason>
//
// (the reason "command <command> missing required key <key>" for an absent
// key). Members no parameter names are ignored, also when they are repeated;
// a repeated key inside or as a member that is read is refused.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/result.h"
#include "shell/strict_json.h"

namespace kestavon::desktop {

class CommandArgs {
public:
    // Never fails: text that is not a JSON object fails each argument read.
    static CommandArgs parse(std::string command, std::string_view args_json);

    const std::string& command() const { return command_; }

    // The value under `key` read with `reader` (a function from a JSON value
    // to a Result<T, std::string>); absent is a rejection.
    template <class Reader>
    auto required(std::string_view key, Reader reader) const
        -> rt::Result<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type, std::string> {
        auto found = lookup(key);
        if (!found) return rt::err(std::move(found).error());
        if (!*found) return rt::err(rejection(key, "command " + command_ + " missing required key " + std::string(key)));
        auto r = reader(**found);
        if (!r) return rt::err(rejection(key, r.error()));
        return std::move(r).value();
    }

    // The same where an absent key and null both mean none.
    template <class Reader>
    auto optional(std::string_view key, Reader reader) const
        -> rt::Result<std::optional<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type>,
                      std::string> {
        using T = typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type;
        auto found = lookup(key);
        if (!found) return rt::err(std::move(found).error());
        if (!*found || (*found)->is_null()) return std::optional<T>();
        auto r = reader(**found);
        if (!r) return rt::err(rejection(key, r.error()));
        return std::optional<T>(std::move(r).value());
    }

    // The rejection text for `key` with `reason`.
    std::string rejection(std::string_view key, std::string_view reason) const;

private:
    // The member, none when absent, or the rejection (unreadable arguments,
    // a repeated key).
    rt::Result<const nlohmann::json*, std::string> lookup(std::string_view key) const;

    std::string command_;
    std::optional<StrictJson> parsed_;
    std::string parse_error_;
};

}  // namespace kestavon::desktop
