// The commands that read the core: status, the LAN devices, the session list,
// a session's details, disconnecting, and the session window.

#include <fmt/format.h>

#include "identity/fingerprint.h"
#include "net/base/socket_addr_text.h"
#include "protocol/constants.h"
#include "service/session_summary.h"
#include "shell/commands.h"
#include "shell/core_launch.h"
#include "shell/json_value_readers.h"

namespace kestavon::desktop::commands {
namespace {

using nlohmann::ordered_json;

// Turns what the core knows into JSON for the page and opens, focuses or closes the window that
// belongs to a session. The reading commands take the current core, ask it for a snapshot and
// build ordered objects, so the keys come out in the order they are added. Opening and
// disconnecting share the label made from the session ID, and through it they find the same
// window. Missing optional texts become null rather than a missing key.
ordered_json text_or_null(const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); }

ordered_json permissions_json(const protocol::Permissions& p) {
    ordered_json j = ordered_json::object();
    j["remote_control"] = p.remote_control();
    j["view_only"] = p.view_only();
    j["clipboard"] = p.clipboard();
    j["file_transfer"] = p.file_transfer();
    j["audio"] = p.audio();
    j["restart"] = p.restart();
    j["shutdown"] = p.shutdown();
    return j;
}

ordered_json monitor_json(const protocol::MonitorInfo& m) {
    ordered_json j = ordered_json::object();
    j["index"] = m.index();
    j["name"] = m.name();
    j["width"] = m.width();
    j["height"] = m.height();
    j["primary"] = m.primary();
    return j;
}

// The one place that forms the label: session 7 gives "session-7". Opening and disconnecting must
// agree on it, or the window would not be found again.
std::string window_label(std::uint64_t session) { return fmt::format("session-{}", session); }

// Joins three sources: the core's status, the stored settings and the program's configuration. The
// settings serve only as the fallback for the device name.
asio::awaitable<CommandAnswer> core_status(CommandCall call) {
    const core::Core core = co_await current_core(*call.state);
    // A copy, so the read access ends with this statement and is not held while the core is asked
    // for its status.
    Settings settings = *co_await call.state->current_settings.read();

    const core::CoreStatus status = co_await core.status();

    ordered_json j = ordered_json::object();
    // The ID goes out as text, as core_register answers it, and is null as long as the device has
    // none.
    j["device_id"] =
        status.device_id ? ordered_json(fmt::format("{}", *status.device_id)) : ordered_json(nullptr);
    j["fingerprint"] = status.fingerprint;
    j["core_version"] = protocol::CORE_VERSION;
    // Major and minor are joined by a dot, so 1 and 4 would give "1.4".
    j["protocol_version"] = fmt::format("{}.{}", protocol::PROTOCOL_MAJOR, protocol::PROTOCOL_MINOR);
    j["local_addr"] = net::socket_addr_text(status.local_addr);
    j["rendezvous"] = text_or_null(status.rendezvous);
    // Despite its key this is no yes or no: it carries the reflexive address as text, or null when
    // the core has none.
    j["rendezvous_online"] = text_or_null(status.reflexive_addr);
    // Whether the server can be reached: a device that holds an ID is not
    // registered anywhere while its server is down.
    if (status.rendezvous_standing) {
        j["rendezvous_state"] = core::json_name(status.rendezvous_standing->phase);
        j["rendezvous_detail"] = text_or_null(status.rendezvous_standing->detail);
    } else {
        // Both keys are set in this branch too, so the page finds them whether or not a standing
        // is known.
        j["rendezvous_state"] = nullptr;
        j["rendezvous_detail"] = nullptr;
    }
    j["key_store"] = call.state->key_store_kind;
    j["has_access_password"] = status.has_access_password;
    // The name peers see: the core's, which the key store keeps once stored;
    // the settings' label only when the core has none.
    j["device_name"] = !status.device_name.empty() ? status.device_name
                                                   : resolve_device_label(settings, call.app->config().env,
                                                                          call.app->config().host_name);
    co_return resolve_json(j);
}

asio::awaitable<CommandAnswer> devices_lan(CommandCall call) {
    const core::Core core = co_await current_core(*call.state);
    // Sorted by name byte by byte; equal names keep the table's order.
    const auto devices = core.lan_devices();
    ordered_json list = ordered_json::array();
    for (const auto& d : devices) {
        ordered_json j = ordered_json::object();
        j["id"] = d.id ? ordered_json(*d.id) : ordered_json(nullptr);
        j["name"] = d.name;
        j["os"] = d.os;
        j["fingerprint"] = identity::fingerprint_text(d.key);
        // Only the first address is shown. A device without one gets an empty string, not null,
        // and front() is not called on an empty list.
        j["addr"] = d.addrs.empty() ? std::string() : net::socket_addr_text(d.addrs.front());
        list.push_back(std::move(j));
    }
    co_return resolve_json(list);
}

asio::awaitable<CommandAnswer> sessions_list(CommandCall call) {
    const core::Core core = co_await current_core(*call.state);
    ordered_json list = ordered_json::array();
    const auto sessions = co_await core.list_sessions();
    for (const auto& s : sessions) list.push_back(core::to_json(s));
    co_return resolve_json(list);
}

// Takes the summary from the session list and asks separately for monitors and permissions. An
// unknown session is rejected before those two questions.
asio::awaitable<CommandAnswer> session_info(CommandCall call, std::uint64_t session) {
    const core::Core core = co_await current_core(*call.state);
    std::optional<core::SessionSummary> summary;
    auto sessions = co_await core.list_sessions();
    for (auto& s : sessions) {
        // The summary is moved out of the local list, which is not used after this loop.
        if (s.id == session) summary = std::move(s);
    }
    if (!summary) co_return reject(core::ui_error("no_session", "Session nicht gefunden"));
    ordered_json monitors = ordered_json::array();
    const auto monitor_list = co_await core.session_monitors(session);
    for (const auto& m : monitor_list) monitors.push_back(monitor_json(m));
    const auto permissions = co_await core.session_permissions(session);
    ordered_json j = ordered_json::object();
    j["summary"] = core::to_json(*summary);
    j["monitors"] = std::move(monitors);
    // The core may have no permissions for the session; the key is then null, which differs from
    // an object whose flags are all false.
    j["permissions"] = permissions ? permissions_json(*permissions) : ordered_json(nullptr);
    co_return resolve_json(j);
}

asio::awaitable<CommandAnswer> session_disconnect(CommandCall call, std::uint64_t session) {
    // The inner co_await yields a temporary core handle that lives to the end of the full
    // statement, and so outlasts the disconnect it is used for.
    co_await (co_await current_core(*call.state)).disconnect_session(session);
    const auto label = window_label(session);
    // A session need not have a window, so its existence is checked first. The answer is null
    // either way.
    if (co_await call.app->shell().window_exists(label)) call.app->shell().destroy(label);
    co_return resolve_null();
}

// Keeps to one window per session: a second call for the same session brings the existing window
// to the front, and the new title is not used.
asio::awaitable<CommandAnswer> session_open_window(CommandCall call, std::uint64_t session,
                                                   std::string title) {
    const auto label = window_label(session);
    auto& shell = call.app->shell();
    if (co_await shell.window_exists(label)) {
        shell.set_focus(label);
        co_return resolve_null();
    }
    WindowSpec spec;
    spec.label = label;
    // The page learns its session from the query, for session 7 "index.html?session=7".
    spec.page = fmt::format("index.html?session={}", session);
    spec.title = title + " – KESTAVON";
    spec.width = 1280;
    spec.height = 800;
    spec.min_width = 640;
    spec.min_height = 400;
    auto built = co_await shell.build_window(std::move(spec));
    if (!built) co_return reject(core::ui_error("window", built.error()));
    co_return resolve_null();
}

// session_open_window needs no state, as it works with the shell alone and does not ask the core
// whether the session exists.
constexpr std::tuple kCommands{
    command("core_status", Needs::State, core_status),
    command("devices_lan", Needs::State, devices_lan),
    command("sessions_list", Needs::State, sessions_list),
    command("session_info", Needs::State, session_info, required("session", read_u64)),
    command("session_disconnect", Needs::State, session_disconnect, required("session", read_u64)),
    command("session_open_window", Needs::Nothing, session_open_window, required("session", read_u64),
            required("title", read_text)),
};

}  // namespace

std::span<const CommandEntry> core_commands() {
    return rows_of<kCommands>;
}

}  // namespace kestavon::desktop::commands
