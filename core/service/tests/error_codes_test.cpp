/*
 * Pins how errors from the network, the key store and a session become the short code and message
 * of a UiError, and how a session's result becomes its final Closed event. Each test walks a table
 * of errors with expected outcomes, then compares the message with the error's own text. The two
 * views of a session error are separate mappings and can disagree: a refusal with code 12 is
 * "rejected_by_user" as a UiError but AuthFailed as a Closed reason.
 */
#include "service/error_codes.h"
#include "service/incoming_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/connect/rendezvous_error.h"
#include "remote/capture_error.h"
#include "remote/input_error.h"
#include "video/video_error.h"

namespace kestavon::core {
namespace {

using net::NetError;
using session::EndReason;
using session::SessionError;

// Holds the expected code alone; the expected message is taken from the error itself in the loop.
struct NetCase {
    NetError error;
    std::string code;
};

// Kinds without a code of their own fall back to "network", so a new NetError kind that the
// interface must tell apart needs its own mapping and a row here.
TEST(ErrorCodes, NetworkErrorsByKindAndServerCode) {
    // A time-out inside another kind does not count as one: connection_lost and handshake_failed
    // with Kind::TimedOut stay "network", and only NetError::timeout gives "timeout".
    const std::vector<NetCase> cases = {
        {NetError::timeout("Relay antwortet nicht"), "timeout"},
        {NetError::no_path(), "no_path"},
        {NetError::socket(std::string("Address already in use")), "network"},
        {NetError::tls(net::TlsError::peer_certificate()), "network"},
        {NetError::tls(net::TlsError::config("kein Schlüssel")), "network"},
        {NetError::connect({net::ConnectError::Kind::EndpointStopping, ""}), "network"},
        {NetError::connect({net::ConnectError::Kind::InvalidRemoteAddress, "0.0.0.0:0"}), "network"},
        {NetError::quic_config("x"), "network"},
        {NetError::no_device_certificate(), "network"},
        {NetError::stream_closed(), "network"},
        {NetError::stream("reset"), "network"},
        {NetError::frame(net::FrameError::too_large(2'000'000)), "network"},
        {NetError::relay_rejected("voll"), "network"},
        {NetError::connection_lost({net::ConnectionError::Kind::TimedOut, 0, ""}), "network"},
        {NetError::handshake_failed({net::ConnectionError::Kind::TimedOut, 0, ""}), "network"},
        {NetError::unreachable("Rendezvous-Server"), "network"},
        // The server's refusals go by their code.
        {net::rendezvous_error(2, "offline seit gestern"), "device_offline"},
        {net::rendezvous_error(3, ""), "device_unknown"},
        {net::rendezvous_error(5, "DeviceOffline"), "network"},
        {net::rendezvous_error(0, "DeviceUnknown DeviceOffline"), "network"},
        // Texts of our own making never decide, whatever they contain.
        {NetError::rendezvous("DeviceOffline"), "network"},
        {NetError::rendezvous("unerwartete Antwort auf Verbindungsanfrage"), "network"},
    };
    for (const auto& c : cases) {
        const UiError ui = error_code_from_network(c.error);
        // The streamed message names the failing row, since every row shares this line.
        EXPECT_EQ(ui.code, c.code) << c.error.message();
        EXPECT_EQ(ui.message, c.error.message());
    }
    // The loop compares message() with itself passed through the mapping, so a changed wording
    // would go unnoticed there. These literals fix the text a user reads.
    EXPECT_EQ(error_code_from_network(NetError::no_path()).message,
              "Kein Pfad zum Gerät gefunden (LAN, direkt und Relay fehlgeschlagen)");
    // The server's number appears by name between the prefix and its detail: code 2 with "weg"
    // reads "Rendezvous: DeviceOffline: weg".
    EXPECT_EQ(error_code_from_network(net::rendezvous_error(2, "weg")).message, "Rendezvous: DeviceOffline: weg");
}

// Store failures and a malformed key share the code "identity", so only the message tells them
// apart.
TEST(ErrorCodes, EveryKeyStoreFailureIsIdentity) {
    const std::vector<std::pair<identity::IdentityError, std::string>> cases = {
        {identity::IdentityError::from_store(identity::KeyStoreError::unavailable("kein Ordner")),
         "Schlüsselspeicher nicht verfügbar: kein Ordner"},
        {identity::IdentityError::from_store(identity::KeyStoreError::access("EACCES")),
         "Schlüsselspeicher-Zugriff fehlgeschlagen: EACCES"},
        {identity::IdentityError::key(identity::KeyError::invalid("erwartet 32 Byte, erhalten 16")),
         "ungültiger Schlüssel: erwartet 32 Byte, erhalten 16"},
    };
    for (const auto& [error, message] : cases) {
        // Compares the whole UiError, code and message together, against one built from the
        // literal text.
        EXPECT_EQ(error_code_from_keystore(error), ui_error("identity", message));
    }
}

// Refusals are sorted by their number, never by the accompanying text. Several numbers share a
// result: 5, 13, 0 and the unknown 99 are all "auth_failed", while 11 lands in "session" with the
// failures that are not about access.
TEST(ErrorCodes, SessionErrorsByKindAndRefusalCode) {
    // Wrapping loses the finer network codes: NetError::no_path() is "no_path" when mapped
    // directly but "network" inside a SessionError. An ended session is "session" for both reasons
    // listed, so the code does not show who or what ended it.
    const std::vector<std::pair<SessionError, std::string>> cases = {
        // A wrapped time-out is "network", not "timeout".
        {SessionError::network(NetError::timeout("x")), "network"},
        {SessionError::network(NetError::no_path()), "network"},
        {SessionError::protocol("HelloAck erwartet"), "session"},
        {SessionError::rejected(6, "Zu viele Fehlversuche"), "auth_locked"},
        {SessionError::rejected(12, "Benutzer hat abgelehnt"), "rejected_by_user"},
        {SessionError::rejected(14, "Ziel akzeptiert kein Passwort (keins gesetzt)"), "not_supported"},
        // The controlled device approved but could not capture its screen.
        {SessionError::rejected(11, "Bildschirmaufnahme: kein Monitor gefunden"), "session"},
        // Too many requests open: nobody declined.
        {SessionError::rejected(9, "zu viele offene Anfragen"), "rate_limited"},
        {SessionError::rejected(5, "Passwort falsch"), "auth_failed"},
        {SessionError::rejected(13, ""), "auth_failed"},
        {SessionError::rejected(0, ""), "auth_failed"},
        {SessionError::rejected(99, ""), "auth_failed"},  // read as Unspecified
        {SessionError::timed_out("HelloAck"), "timeout"},
        {SessionError::pake_failed(), "auth_failed"},
        {SessionError::capture_failed(remote::CaptureError::failed("weg")), "session"},
        {SessionError::video_failed(video::VideoError::encoder("kaputt")), "session"},
        {SessionError::input_failed(remote::InputError::unavailable("kein XTEST")), "session"},
        {SessionError::ended(EndReason::LocalRequest), "session"},
        {SessionError::ended(EndReason::NetworkLost), "session"},
    };
    for (const auto& [error, code] : cases) {
        const UiError ui = error_code_from_session(error);
        EXPECT_EQ(ui.code, code) << error.message();
        EXPECT_EQ(ui.message, error.message());
    }
    EXPECT_EQ(error_code_from_session(SessionError::pake_failed()).message, "Passwortnachweis fehlgeschlagen");
    // The refusal's number is spelled out by name in the message, here 11 as Internal, followed by
    // the peer's detail.
    EXPECT_EQ(error_code_from_session(SessionError::rejected(11, "Bildschirmaufnahme: weg")).message,
              "Zugriff abgelehnt (Internal): Bildschirmaufnahme: weg");
}

// Covers the last event a controlled session reports. The reason is a coarse category, and the
// detail carries the error's full message.
TEST(IncomingSessionEnd, ClosedEventByTheSessionsResult) {
    using session::event::Closed;
    // SessionError::ended hands its own reason through unchanged, as the LocalRequest and Timeout
    // rows show; the other kinds are translated. A failed password proof and a refusal both become
    // AuthFailed.
    const std::vector<std::pair<SessionError, EndReason>> cases = {
        {SessionError::network(NetError::stream_closed()), EndReason::NetworkLost},
        {SessionError::protocol("Hello erwartet"), EndReason::Error},
        {SessionError::protocol("Protokoll inkompatibel: …"), EndReason::Error},  // not ProtocolIncompatible
        {SessionError::rejected(12, "Benutzer hat abgelehnt"), EndReason::AuthFailed},
        {SessionError::timed_out("kein Control-Stream"), EndReason::Timeout},
        {SessionError::pake_failed(), EndReason::AuthFailed},
        {SessionError::capture_failed(remote::CaptureError::failed("weg")), EndReason::Error},
        {SessionError::video_failed(video::VideoError::encoder("kaputt")), EndReason::Error},
        {SessionError::input_failed(remote::InputError::unavailable("kein XTEST")), EndReason::Error},
        {SessionError::ended(EndReason::LocalRequest), EndReason::LocalRequest},
        {SessionError::ended(EndReason::Timeout), EndReason::Timeout},
    };
    for (const auto& [error, reason] : cases) {
        rt::Result<void, SessionError> result = rt::err(error);
        // The parentheses around Closed{...} are needed: braces do not shield a comma from the
        // preprocessor, which would otherwise split the macro's argument there.
        EXPECT_EQ(closed_event_of(result), (Closed{reason, error.message()})) << error.message();
    }
    // A session that returns without an error counts as ended by the peer, and the detail stays
    // empty because there is no error to quote.
    EXPECT_EQ(closed_event_of(rt::ok<SessionError>()), (Closed{EndReason::PeerRequest, ""}));
    // An end requested on this device still travels as an error, so its detail is filled, unlike
    // the peer's orderly end above.
    EXPECT_EQ(closed_event_of(rt::err(SessionError::ended(EndReason::LocalRequest))).detail,
              "Session beendet: LocalRequest");
    // The detail keeps the refusal's name, which the reason AuthFailed alone would lose.
    EXPECT_EQ(closed_event_of(rt::err(SessionError::rejected(12, "Benutzer hat abgelehnt"))).detail,
              "Zugriff abgelehnt (RejectedByUser): Benutzer hat abgelehnt");
}

}  // namespace
}  // namespace kestavon::core
