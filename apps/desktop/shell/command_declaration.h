#pragma once
// A command declared once: its name, whether it needs the application state,
// the keys of its arguments with their readers, and its body. The
// dispatcher's rows are made from the declarations, and so is the written
// table the page's client is held to, so that a name or a key exists in one
// place on this side.
//
// Before the body runs, the frame looks up the application state (for a
// command that needs it) and then reads the arguments in their declared
// order; the first that cannot be read rejects the call and the body does not
// run. The body gets the call and the values in that order. A parameter
// taken by reference refers to the value the frame read, which lives until
// the body ends: a body wipes a secret there.
//
// Declare a group of commands as one constexpr tuple of command(...) and
// make its rows with rows_of<group>.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shell/app_context.h"
#include "shell/command_args.h"
#include "shell/command_frame.h"

namespace kestavon::desktop {

using CommandBody = asio::awaitable<CommandAnswer> (*)(std::shared_ptr<AppContext>, CommandArgs);

// One argument key as the written table shows it.
struct ArgumentKey {
    std::string_view key;
    bool required = true;
};

struct CommandEntry {
    std::string_view name;
    CommandBody body;
    // Runs in its session's queue, in arrival order.
    bool in_session_order = false;
    std::span<const ArgumentKey> keys = {};
};

// What a body is given besides its arguments.
struct CommandCall {
    std::shared_ptr<AppContext> app;
    // Set exactly for a command that needs the state.
    std::shared_ptr<AppState> state;
    // The call's arguments, for a rejection the body words itself.
    CommandArgs args;
};

enum class Needs { Nothing, State };

// A reader is a function from a JSON value to a Result<T, std::string>; one
// that also takes the application context reads what only it can resolve.
template <class Reader>
struct ReadOf {
    using type = std::invoke_result_t<Reader, const nlohmann::json&>;
};
template <class Reader>
requires std::is_invocable_v<Reader, const AppContext&, const nlohmann::json&>
struct ReadOf<Reader> {
    using type = std::invoke_result_t<Reader, const AppContext&, const nlohmann::json&>;
};

template <class Reader, bool Required>
struct Argument {
    std::string_view key;
    Reader read;

    using Read = typename ReadOf<Reader>::type;
    // What the body is given: the value, or none for an absent optional one.
    using Value =
        std::conditional_t<Required, typename Read::value_type, std::optional<typename Read::value_type>>;
    static constexpr bool required = Required;
};

template <class Reader>
constexpr Argument<Reader, true> required(std::string_view key, Reader read) {
    return {key, read};
}

// Absent and null both mean none.
template <class Reader>
constexpr Argument<Reader, false> optional(std::string_view key, Reader read) {
    return {key, read};
}

template <class Body, class... Arguments>
struct Command {
    std::string_view name;
    Needs needs;
    Body body;
    std::tuple<Arguments...> arguments;
    bool in_session_order = false;
};

template <class... Params, class... Arguments>
constexpr auto command(std::string_view name, Needs needs,
                       asio::awaitable<CommandAnswer> (*body)(CommandCall, Params...),
                       Arguments... arguments) {
    static_assert(sizeof...(Params) == sizeof...(Arguments), "one body parameter per argument");
    static_assert((std::is_same_v<std::remove_cvref_t<Params>, typename Arguments::Value> && ...),
                  "each body parameter takes its argument's value");
    return Command<asio::awaitable<CommandAnswer> (*)(CommandCall, Params...), Arguments...>{
        name, needs, body, {arguments...}};
}

// The calls of one session run in the order they arrived (see dispatcher.h).
template <class C>
constexpr C in_session_order(C c) {
    c.in_session_order = true;
    return c;
}

namespace command_detail {

template <class Reader, bool Required>
bool read_argument(const Argument<Reader, Required>& argument, const AppContext& app, const CommandArgs& args,
                   std::optional<typename Argument<Reader, Required>::Value>& slot, std::string& rejection) {
    const auto reader = [&](const nlohmann::json& value) {
        if constexpr (std::is_invocable_v<Reader, const AppContext&, const nlohmann::json&>) {
            return argument.read(app, value);
        } else {
            return argument.read(value);
        }
    };
    auto value = [&] {
        if constexpr (Required) {
            return args.required(argument.key, reader);
        } else {
            return args.optional(argument.key, reader);
        }
    }();
    if (!value) {
        rejection = std::move(value).error();
        return false;
    }
    slot.emplace(std::move(value).value());
    return true;
}

// Reads the arguments in their order into `slots`; false with the first
// rejection.
template <class... Arguments>
bool read_arguments(const std::tuple<Arguments...>& arguments, const AppContext& app, const CommandArgs& args,
                    std::tuple<std::optional<typename Arguments::Value>...>& slots, std::string& rejection) {
    return [&]<std::size_t... K>(std::index_sequence<K...>) {
        return (read_argument(std::get<K>(arguments), app, args, std::get<K>(slots), rejection) && ...);
    }
    (std::index_sequence_for<Arguments...>{});
}

template <class... Params, class Slots>
asio::awaitable<CommandAnswer> call_body(asio::awaitable<CommandAnswer> (*body)(CommandCall, Params...),
                                         CommandCall call, Slots& slots) {
    return [&]<std::size_t... K>(std::index_sequence<K...>) {
        return body(std::move(call), std::forward<Params>(*std::get<K>(slots))...);
    }
    (std::index_sequence_for<Params...>{});
}

template <class C>
struct SlotsOf;
template <class Body, class... Arguments>
struct SlotsOf<Command<Body, Arguments...>> {
    using type = std::tuple<std::optional<typename Arguments::Value>...>;
};

template <const auto& Group, std::size_t I>
asio::awaitable<CommandAnswer> run(std::shared_ptr<AppContext> app, CommandArgs args) {
    constexpr const auto& c = std::get<I>(Group);
    std::shared_ptr<AppState> state;
    if constexpr (c.needs == Needs::State) {
        auto managed = managed_state(*app, args);
        if (!managed) co_return managed.error();
        state = std::move(managed).value();
    }
    typename SlotsOf<std::remove_cvref_t<decltype(c)>>::type slots;
    std::string rejection;
    if (!read_arguments(c.arguments, *app, args, slots, rejection)) co_return reject_text(rejection);
    // Named first: a braced temporary beside co_await would be destroyed twice.
    CommandCall call{std::move(app), std::move(state), std::move(args)};
    auto body = call_body(c.body, std::move(call), slots);
    co_return co_await std::move(body);
}

template <const auto& Group, std::size_t I>
inline constexpr auto keys_of = [] {
    constexpr const auto& c = std::get<I>(Group);
    return std::apply(
        [](const auto&... argument) {
            return std::array<ArgumentKey, sizeof...(argument)>{
                ArgumentKey{argument.key, std::remove_cvref_t<decltype(argument)>::required}...};
        },
        c.arguments);
}();

}  // namespace command_detail

// The dispatcher's rows of a group of declared commands.
template <const auto& Group>
inline constexpr auto rows_of = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<CommandEntry, sizeof...(I)>{
        CommandEntry{std::get<I>(Group).name, &command_detail::run<Group, I>,
                     std::get<I>(Group).in_session_order, command_detail::keys_of<Group, I>}...};
}
(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Group)>>>{});

}  // namespace kestavon::desktop
