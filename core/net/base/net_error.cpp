/*
 * Turns the error values of TLS, framing and the QUIC transport into the text a user reads.
 * NetError::message picks a prefix by kind and hands over to the error object it carries, which
 * adds its own detail. For a lost connection that detail comes from the numeric code and from two
 * lookup tables of known reason phrases, so a phrase found in neither table leaves only the text
 * for the kind or code. Socket errors differ: they become text when the NetError is created, and
 * the error code itself is not kept.
 */
#include "net/base/net_error.h"

#include <fmt/format.h>
#include <asio/error.hpp>

#include <optional>
#include <string_view>
#include <utility>

namespace kestavon::net {

// Only the Key kind reads `key_`; Certificate and Config read `text_`, and PeerCertificate carries
// no detail.
std::string TlsError::message() const {
    switch (kind_) {
        case Kind::Certificate: return fmt::format("Zertifikat konnte nicht erzeugt werden: {}", text_);
        case Kind::Config: return fmt::format("TLS-Konfiguration ungültig: {}", text_);
        case Kind::Key: return fmt::format("Schlüssel ungültig: {}", key_.message());
        case Kind::PeerCertificate: return "Zertifikat der Gegenstelle nicht lesbar";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new kind has no case.
    return {};
}

std::string FrameError::message() const {
    switch (kind_) {
        // A length of 2000000 gives "Rahmen zu groß: 2000000 Byte (Maximum 1048576)".
        case Kind::TooLarge: return fmt::format("Rahmen zu groß: {} Byte (Maximum {})", len_, MAX_FRAME_LEN);
        case Kind::Invalid: return fmt::format("Nachricht ungültig: {}", text_);
    }
    return {};
}

std::string ConnectError::description() const {
    switch (kind) {
        case Kind::EndpointStopping: return "Endpunkt wird beendet";
        case Kind::CidsExhausted: return "Verbindungskennungen erschöpft";
        case Kind::InvalidServerName: return fmt::format("ungültiger Servername: {}", detail);
        case Kind::InvalidRemoteAddress: return fmt::format("ungültige Zieladresse: {}", detail);
        case Kind::NoDefaultClientConfig: return "keine Client-Konfiguration";
        case Kind::UnsupportedVersion: return "QUIC-Version nicht unterstützt";
    }
    return {};
}

namespace {

// The close reasons this program sends (peer connections, the rendezvous
// server, the relay), as a user reads them. Every other phrase is the peer's
// own and is left out: it may be any text at all.
std::optional<std::string_view> own_close_reason(std::string_view reason) {
    // The left side must equal the phrase sent on the wire byte for byte. A close reason added
    // elsewhere needs a row here before its meaning shows up in the text.
    static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
        {"session end", "Sitzung beendet"},
        {"shutdown", "Programm beendet"},
        {"busy", "ausgelastet"},
        {"late", "Angebot abgelaufen"},
        {"probe", "Probeverbindung"},
        {"unexpected peer", "unerwartete Gegenstelle"},
    };
    for (const auto& [wire, text] : kReasons)
        if (wire == reason) return text;
    return std::nullopt;
}

// Why this device's own certificate check refused the peer, as the check
// words it, in the user's words. The TLS and QUIC libraries' own phrases
// (English) are left out; the code says what they would.
std::optional<std::string_view> own_refusal(std::string_view reason) {
    // Compared with the whole phrase, so a change in the check's wording must be repeated on the
    // left side. Otherwise the lookup misses and only the text for the code remains.
    static constexpr std::pair<std::string_view, std::string_view> kRefusals[] = {
        {"Zertifikatsketten werden nicht akzeptiert", "Zertifikatsketten werden nicht akzeptiert"},
        {"invalid peer certificate: ApplicationVerificationFailure",
         "Schlüssel der Gegenstelle stimmt nicht"},
        {"invalid peer certificate: BadEncoding", "Zertifikat der Gegenstelle unlesbar"},
    };
    for (const auto& [check, text] : kRefusals)
        if (check == reason) return text;
    return std::nullopt;
}

// TLS alerts a handshake between two devices can end with (RFC 8446).
std::string tls_alert_text(std::uint64_t alert) {
    switch (alert) {
        case 40: return "Handshake abgelehnt";
        case 42: return "Zertifikat abgelehnt";
        case 43: return "Zertifikat nicht unterstützt";
        case 45: return "Zertifikat abgelaufen";
        case 46: return "Zertifikat unbekannt";
        case 48: return "unbekannte Zertifizierungsstelle";
        case 50: return "fehlerhafte Nachricht";
        case 51: return "Entschlüsselung fehlgeschlagen";
        case 70: return "Protokollversion nicht unterstützt";
        case 80: return "interner Fehler";
        case 109: return "Erweiterung fehlt";
        case 116: return "Zertifikat verlangt";
        case 120: return "kein gemeinsames Anwendungsprotokoll";
        // An alert without a text of its own keeps its number, so the message can still be traced
        // to a cause.
        default: return fmt::format("TLS-Alarm {}", alert);
    }
}

// A QUIC transport error code (RFC 9000, 20.1); 0x100 + n is TLS alert n.
std::string transport_code_text(std::uint64_t code) {
    // Code 0x12a is alert 0x2a, which is 42, and reads "TLS: Zertifikat abgelehnt".
    if (code >= 0x100 && code <= 0x1ff) return fmt::format("TLS: {}", tls_alert_text(code - 0x100));
    switch (code) {
        case 0x0: return "ohne Fehler";
        case 0x1: return "interner Fehler";
        case 0x2: return "Verbindung abgewiesen";
        case 0x3: return "Flusskontrolle verletzt";
        case 0x4: return "zu viele Streams";
        case 0x7: return "Protokollverletzung (Rahmen)";
        case 0xa: return "Protokollverletzung";
        case 0xb: return "ungültiges Token";
        case 0xd: return "Krypto-Puffer übergelaufen";
        // Printed in hexadecimal with its prefix: code 0x9 becomes "Transportfehler 0x9".
        default: return fmt::format("Transportfehler {:#x}", code);
    }
}

}  // namespace

std::string ConnectionError::description() const {
    switch (kind) {
        case Kind::VersionMismatch: return "keine gemeinsame QUIC-Version mit der Gegenstelle";
        case Kind::TransportError: {
            // The refusal follows the code's text rather than replacing it. Code 0x12a with the
            // BadEncoding phrase reads "TLS: Zertifikat abgelehnt: Zertifikat der Gegenstelle
            // unlesbar".
            if (auto own = own_refusal(reason)) return fmt::format("{}: {}", transport_code_text(code), *own);
            return transport_code_text(code);
        }
        case Kind::ConnectionClosed:
            // Code 0 means no error, so the parenthesis is dropped instead of saying "ohne
            // Fehler".
            return code == 0 ? std::string("von der Gegenstelle geschlossen")
                             : fmt::format("von der Gegenstelle geschlossen ({})", transport_code_text(code));
        case Kind::ApplicationClosed: {
            // A known phrase wins over the code: "busy" gives "von der Gegenstelle beendet
            // (ausgelastet)" whatever the number is. Application codes have their own number
            // space, so they are not passed to transport_code_text.
            if (auto own = own_close_reason(reason))
                return fmt::format("von der Gegenstelle beendet ({})", *own);
            return code == 0 ? std::string("von der Gegenstelle beendet")
                             : fmt::format("von der Gegenstelle beendet (Code {})", code);
        }
        case Kind::Reset: return "von der Gegenstelle zurückgesetzt";
        case Kind::TimedOut: return "keine Antwort der Gegenstelle";
        case Kind::LocallyClosed: return "von diesem Gerät geschlossen";
        case Kind::CidsExhausted: return "Verbindungskennungen erschöpft";
    }
    return {};
}

std::string NetError::os_error_text(std::error_code ec) {
    // asio reports socket errors in a category of its own whose values are
    // errno values, as the system category's are; this asio maps none of
    // them to a portable condition.
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
        ec.category() == std::generic_category()) {
        // The std::errc enumerators have the errno values, so the number can be switched on
        // directly. This holds only inside the categories tested above; in another one, such as
        // asio's resolver errors, the same number can mean something else.
        switch (static_cast<std::errc>(ec.value())) {
            case std::errc::address_in_use: return "Adresse wird bereits verwendet";
            case std::errc::address_not_available: return "Adresse nicht verfügbar";
            case std::errc::address_family_not_supported: return "Adressfamilie nicht unterstützt";
            case std::errc::permission_denied: return "Zugriff verweigert";
            case std::errc::network_unreachable: return "Netz nicht erreichbar";
            case std::errc::host_unreachable: return "Rechner nicht erreichbar";
            case std::errc::connection_refused: return "Verbindung abgewiesen";
            case std::errc::network_down: return "Netz ausgefallen";
            case std::errc::too_many_files_open: return "zu viele offene Dateien";
            case std::errc::no_buffer_space: return "kein Pufferspeicher frei";
            case std::errc::bad_file_descriptor: return "Socket geschlossen";
            case std::errc::invalid_argument: return "ungültiges Argument";
            default: break;
        }
    }
    // Also taken by every error from a category not listed above, with that category's own
    // message.
    return fmt::format("Systemfehler {} ({})", ec.value(), ec.message());
}

const std::string& NetError::text() const {
    // Returned by reference for kinds without a string payload, so it has to outlive the call.
    static const std::string empty;
    if (auto s = std::get_if<std::string>(&payload_)) return *s;
    return empty;
}

// The accessors return null when the payload holds another type, and they are dereferenced here
// without a test. That relies on the factories, the only users of the private constructor, pairing
// Tls, Connect, ConnectionLost and Frame with their matching error type. A new factory must keep
// this pairing.
std::string NetError::message() const {
    switch (kind_) {
        case Kind::Socket: return fmt::format("Socket: {}", text());
        case Kind::Tls: return fmt::format("TLS: {}", tls_error()->message());
        case Kind::QuicConfig: return fmt::format("QUIC-Konfiguration: {}", text());
        case Kind::Connect:
            return fmt::format("Verbindungsaufbau fehlgeschlagen: {}", connect_error()->description());
        case Kind::ConnectionLost:
            // A failed handshake gets the same prefix as a Connect error, so both read as a
            // connection that never came about.
            return (before_established_ ? "Verbindungsaufbau fehlgeschlagen: " : "Verbindung beendet: ") +
                   connection_error()->description();
        case Kind::NoDeviceCertificate: return "Gegenstelle hat kein gültiges Gerätezertifikat vorgelegt";
        case Kind::StreamClosed: return "Stream geschlossen";
        case Kind::Stream: return fmt::format("Stream-Fehler: {}", text());
        // Without a prefix, since both frame texts already name what was wrong.
        case Kind::Frame: return frame_error()->message();
        case Kind::Timeout: return fmt::format("Zeitüberschreitung: {}", text());
        case Kind::RelayRejected: return fmt::format("Relay hat die Anmeldung abgelehnt: {}", text());
        case Kind::Rendezvous: return fmt::format("Rendezvous: {}", text());
        case Kind::NoPath: return "Kein Pfad zum Gerät gefunden (LAN, direkt und Relay fehlgeschlagen)";
        case Kind::Unreachable: return fmt::format("{} nicht erreichbar", text());
    }
    return {};
}

}  // namespace kestavon::net
