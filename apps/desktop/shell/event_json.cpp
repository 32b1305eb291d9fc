/*
 * Builds each JSON text by appending to one string: keys and punctuation are literals, values go
 * through small helpers that quote text or write null for an absent value. core_event_json picks
 * the form by the event's alternative and puts the session vocabulary's own text in for a nested
 * session event. The error event and ui_error_json share one helper, so a page reads the same
 * error record from both.
 */
#include "shell/event_json.h"

#include <fmt/format.h>

#include <cctype>

#include "protocol/enum_names.h"
#include "runtime/overloaded.h"
#include "session/session_json.h"

namespace kestavon::desktop {
namespace {

using session::append_json_string;

// Writes bare decimal digits without quotes: 7 gives 7, an empty optional gives null. The caller
// has already written the key and its colon.
void append_optional_u64(std::string& out, const std::optional<std::uint64_t>& v) {
    if (v) fmt::format_to(std::back_inserter(out), "{}", *v);
    else out += "null";
}

// An empty string still counts as present and goes through append_json_string; only an empty
// optional gives null.
void append_optional_text(std::string& out, const std::optional<std::string>& v) {
    if (v) append_json_string(out, *v);
    else out += "null";
}

void append_ui_error(std::string& out, const core::UiError& e) {
    out += "{\"code\":";
    append_json_string(out, e.code);
    out += ",\"message\":";
    append_json_string(out, e.message);
    out += '}';
}

}  // namespace

std::string core_event_json(const core::CoreEvent& event) {
    std::string out;
    // std::visit needs a handler for each alternative, so a new kind of core event does not
    // compile until its form is added here.
    std::visit(rt::Overloaded{
                   [&](const core::event::Started& e) {
                       out += "{\"type\":\"started\",\"device_id\":";
                       append_optional_u64(out, e.device_id);
                       out += ",\"fingerprint\":";
                       append_json_string(out, e.fingerprint);
                       out += '}';
                   },
                   [&](const core::event::Registered& e) {
                       // Doubled braces are fmt's escape for one literal brace: ID 5 gives
                       // {"type":"registered","device_id":5}.
                       fmt::format_to(std::back_inserter(out), "{{\"type\":\"registered\",\"device_id\":{}}}",
                                      e.device_id);
                   },
                   [&](const core::event::Rendezvous& e) {
                       out += e.online ? "{\"type\":\"rendezvous\",\"online\":true,\"reflexive_addr\":"
                                       : "{\"type\":\"rendezvous\",\"online\":false,\"reflexive_addr\":";
                       append_optional_text(out, e.reflexive_addr);
                       out += ",\"detail\":";
                       append_optional_text(out, e.detail);
                       out += '}';
                   },
                   [&](const core::event::Session& e) {
                       // The role name goes between the quotes unescaped, so json_name must give
                       // text that needs no escaping.
                       fmt::format_to(std::back_inserter(out), "{{\"type\":\"session\",\"id\":{},\"role\":\"{}\",",
                                      e.id, core::json_name(e.role));
                       out += "\"peer_name\":";
                       append_json_string(out, e.peer_name);
                       out += ",\"peer_id\":";
                       append_optional_u64(out, e.peer_id);
                       out += ",\"event\":";
                       // This is finished JSON and goes in as it is; append_json_string would turn
                       // the object into a quoted string.
                       out += session::to_json_text(e.event);
                       out += '}';
                   },
                   [&](const core::event::Error& e) {
                       out += "{\"type\":\"error\",\"error\":";
                       append_ui_error(out, e.error);
                       out += '}';
                   },
               },
               event);
    return out;
}

std::string ui_error_json(const core::UiError& error) {
    std::string out;
    append_ui_error(out, error);
    return out;
}

std::string access_request_json(const session::AccessRequest& r) {
    std::string out = fmt::format("{{\"request_id\":{},\"peer_name\":", r.request_id);
    append_json_string(out, r.peer.name());
    out += ",\"peer_id\":";
    std::optional<std::uint64_t> peer_id;
    // The ID is read only once has_id() confirms it; otherwise the optional stays empty and the
    // page gets null.
    if (r.peer.has_id()) peer_id = r.peer.id().value();
    append_optional_u64(out, peer_id);
    out += r.peer_confirmed ? ",\"peer_confirmed\":true" : ",\"peer_confirmed\":false";
    out += ",\"fingerprint\":";
    append_json_string(out, r.fingerprint);
    std::string path(protocol::path_kind_name(r.path));
    // tolower accepts only unsigned char values and EOF, so a negative char must be cast first.
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += ",\"path\":";
    append_json_string(out, path);
    out += '}';
    return out;
}

std::string session_event_name(std::uint64_t id) { return fmt::format("session://{}", id); }

}  // namespace kestavon::desktop
