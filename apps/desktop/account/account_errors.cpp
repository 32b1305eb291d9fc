/*
 * Builds the error records that account calls return. The client's own failures get fixed codes,
 * while a refusal takes its code and message from the service's reply where they exist and falls
 * back to generic ones otherwise.
 */
#include "account/account_errors.h"

#include <fmt/format.h>

#include "account/http_status.h"

namespace kestavon::account {
namespace {

// The string member `name` of the reply's "error" object; none for anything
// else (a missing member, another type, a reply that is no object).
const std::string* error_member(const nlohmann::json& reply, const char* name) {
    if (!reply.is_object()) return nullptr;
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object()) return nullptr;
    const auto member = error->find(name);
    if (member == error->end() || !member->is_string()) return nullptr;
    // Points into `reply` and copies nothing, so the result holds only while that value lives
    // unchanged.
    return member->get_ptr<const std::string*>();
}

}  // namespace

core::UiError no_api_error() {
    return core::ui_error("no_api", "Keine Konto-API eingestellt (Einstellungen → Netzwerk).");
}

core::UiError unauthenticated_error() { return core::ui_error("unauthenticated", "Nicht angemeldet."); }

core::UiError unreachable_error(std::string_view url, std::string_view error) {
    return core::ui_error("network", fmt::format("Konto-Server nicht erreichbar ({}): {}", url, error));
}

core::UiError refusal_error(long status, const nlohmann::json& reply) {
    const std::string* code = error_member(reply, "code");
    const std::string* message = error_member(reply, "message");
    // Code and message fall back independently: {"error":{"code":"x"}} gives the code "x" with the
    // HTTP status text, and a null reply gives both fallbacks.
    return core::ui_error(code ? *code : "http_error",
                          message ? *message : fmt::format("Konto-Server antwortete mit HTTP {}", status_text(status)));
}

}  // namespace kestavon::account
