#include "net/base/net_error.h"

#include <gtest/gtest.h>

namespace kestavon::net {
namespace {

TEST(NetError, DisplayTexts) {
    struct Case {
        NetError error;
        std::string text;
    };
    const Case cases[] = {
        {NetError::frame(FrameError::too_large(1048577)), "Rahmen zu groß: 1048577 Byte (Maximum 1048576)"},
        {NetError::frame(FrameError::too_large(2000000)), "Rahmen zu groß: 2000000 Byte (Maximum 1048576)"},
        {NetError::frame(FrameError::invalid("x")), "Nachricht ungültig: x"},
        {NetError::tls(TlsError::peer_certificate()), "TLS: Zertifikat der Gegenstelle nicht lesbar"},
        {NetError::tls(TlsError::key(identity::KeyError::invalid("erwartet 32 Byte, erhalten 16"))),
         "TLS: Schlüssel ungültig: ungültiger Schlüssel: erwartet 32 Byte, erhalten 16"},
        {NetError::tls(TlsError::certificate("boom")), "TLS: Zertifikat konnte nicht erzeugt werden: boom"},
        {NetError::timeout("Relay antwortet nicht"), "Zeitüberschreitung: Relay antwortet nicht"},
        {NetError::stream_closed(), "Stream geschlossen"},
        {NetError::rendezvous(""), "Rendezvous: "},
        {NetError::relay_rejected(""), "Relay hat die Anmeldung abgelehnt: "},
        {NetError::stream("connection lost"), "Stream-Fehler: connection lost"},
        {NetError::quic_config("no initial cipher suite"), "QUIC-Konfiguration: no initial cipher suite"},
        {NetError::no_device_certificate(), "Gegenstelle hat kein gültiges Gerätezertifikat vorgelegt"},
        {NetError::no_path(), "Kein Pfad zum Gerät gefunden (LAN, direkt und Relay fehlgeschlagen)"},
        {NetError::connection_lost({ConnectionError::Kind::TimedOut, 0, ""}), "Verbindung beendet: timed out"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace kestavon::net
