/*
 * Finds the end of a buffered HTTP upgrade head and takes the request target and the Origin value
 * out of it. upgrade_head_length() is asked first, until it gives a length, and
 * parse_upgrade_head() then gets exactly that many bytes. Parsing keeps no state between calls and
 * stops at the first broken rule; headers other than Origin are checked for form and then dropped.
 */
#include "shell/qt/upgrade_request.h"

#include <cctype>

namespace kestavon::desktop::qt {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_token_char(char c) {
    // RFC 9110 tchar
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::size_t upgrade_head_length(std::string_view buffered) {
    // For "GET /a HTTP/1.1" and the blank line, the match is at 15 and the result is 19, so the
    // blank line counts as part of the head.
    std::size_t end = buffered.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string_view::npos : end + 4;
}

rt::Result<UpgradeRequest, UpgradeRefusal> parse_upgrade_head(std::string_view head) {
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return rt::err(UpgradeRefusal::Malformed);
    // With one CRLF left, the search for the first line's end cannot fail. A request without
    // headers is then 17 bytes with eol at 15, so pos starts at 17 and the loop does not run.
    head.remove_suffix(2);  // every line now ends in CRLF
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (line.substr(0, 4) != "GET ") return rt::err(UpgradeRefusal::Malformed);
    line.remove_prefix(4);
    std::size_t space = line.find(' ');
    // The first space ends the target and the rest must match exactly, so a second space or
    // another version is refused.
    if (space == std::string_view::npos || line.substr(space + 1) != "HTTP/1.1") return rt::err(UpgradeRefusal::Malformed);
    UpgradeRequest req;
    req.target = std::string(line.substr(0, space));
    if (req.target.empty() || req.target[0] != '/') return rt::err(UpgradeRefusal::Malformed);
    for (char c : req.target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return rt::err(UpgradeRefusal::Malformed);

    bool have_origin = false;
    std::size_t pos = eol + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string_view::npos) return rt::err(UpgradeRefusal::Malformed);
        std::string_view header = head.substr(pos, next - pos);
        pos = next + 2;
        std::size_t colon = header.find(':');
        if (colon == 0 || colon == std::string_view::npos) return rt::err(UpgradeRefusal::Malformed);
        std::string_view name = header.substr(0, colon);
        // A space before the colon fails here, as does a continuation line that begins with a
        // space or tab.
        for (char c : name)
            if (!is_token_char(c)) return rt::err(UpgradeRefusal::Malformed);
        std::string_view value = trim(header.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return rt::err(UpgradeRefusal::Malformed);
        if (iequals(name, "Origin")) {
            // A flag is needed because an empty value is accepted: after a bare "Origin:" the
            // string is still empty, yet a second header must be refused.
            if (have_origin) return rt::err(UpgradeRefusal::RepeatedOrigin);
            have_origin = true;
            req.origin = std::string(value);
        }
    }
    return req;
}

}  // namespace kestavon::desktop::qt
