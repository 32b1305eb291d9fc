/*
 * Fixes the exact German wording of NetError for failures in framing, TLS, sockets, dialling and
 * ended connections. Factories such as NetError::frame wrap the failure of a lower layer, and
 * message() puts a prefix before that layer's text. Tables of literal values cover the wording,
 * while one test provokes a real bind failure so that the error code comes from the operating
 * system. The tests share no state.
 */
#include "net/base/net_error.h"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cerrno>

#include <gtest/gtest.h>

namespace kestavon::net {
namespace {

TEST(NetError, DisplayTexts) {
    struct Case {
        NetError error;
        std::string text;
    };
    // 1048577 is one byte above the maximum of 1048576, the smallest size that is too large. The
    // KeyError row shows prefixes nesting: the key's own "ungültiger Schlüssel: ..." follows the
    // TLS layer's "Schlüssel ungültig: ". An empty detail, as in rendezvous(""), still leaves the
    // prefix with its colon and trailing space.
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
        {NetError::stream("Verbindung verloren"), "Stream-Fehler: Verbindung verloren"},
        {NetError::quic_config("no initial cipher suite"), "QUIC-Konfiguration: no initial cipher suite"},
        {NetError::no_device_certificate(), "Gegenstelle hat kein gültiges Gerätezertifikat vorgelegt"},
        {NetError::no_path(), "Kein Pfad zum Gerät gefunden (LAN, direkt und Relay fehlgeschlagen)"},
        {NetError::connection_lost({ConnectionError::Kind::TimedOut, 0, ""}),
         "Verbindung beendet: keine Antwort der Gegenstelle"},
        {NetError::unreachable("Rendezvous-Server"), "Rendezvous-Server nicht erreichbar"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Whatever ends a connection, and whatever a peer puts in its close, the
// text a user reads is German and says nothing of an end when there never
// was a connection.
TEST(NetError, TransportTextsAreGermanAndLeaveThePeersOwnWordsOut) {
    using K = ConnectionError::Kind;
    // Holds just the tail of the text, because the loop below expects the same tail behind two
    // different prefixes.
    struct Case {
        ConnectionError why;
        std::string lost;  // after "Verbindung beendet: "
    };
    // QUIC reports a TLS alert as 0x100 plus the alert number: 0x12a is 0x100 + 42, bad
    // certificate, and 0x178 is 0x100 + 120. 0x1ff gives 255, which has no text of its own and is
    // shown by number. 0x1234 lies above that range and is printed as a transport error in hex.
    // The row with 100,000 characters shows that a long reason from the peer does not lengthen the
    // message.
    const Case cases[] = {
        {{K::TimedOut, 0, ""}, "keine Antwort der Gegenstelle"},
        {{K::Reset, 0, ""}, "von der Gegenstelle zurückgesetzt"},
        {{K::LocallyClosed, 0, ""}, "von diesem Gerät geschlossen"},
        {{K::VersionMismatch, 0, ""}, "keine gemeinsame QUIC-Version mit der Gegenstelle"},
        {{K::CidsExhausted, 0, ""}, "Verbindungskennungen erschöpft"},
        // The close reasons this program sends, translated.
        {{K::ApplicationClosed, 0, "session end"}, "von der Gegenstelle beendet (Sitzung beendet)"},
        {{K::ApplicationClosed, 0, "shutdown"}, "von der Gegenstelle beendet (Programm beendet)"},
        {{K::ApplicationClosed, 0, "busy"}, "von der Gegenstelle beendet (ausgelastet)"},
        {{K::ApplicationClosed, 0, "probe"}, "von der Gegenstelle beendet (Probeverbindung)"},
        // Anyone else's phrase stays out; a code other than 0 is named.
        {{K::ApplicationClosed, 0, "Passwort hier eingeben: evil.example"}, "von der Gegenstelle beendet"},
        {{K::ApplicationClosed, 7, "closed by peer"}, "von der Gegenstelle beendet (Code 7)"},
        {{K::ApplicationClosed, 0, std::string(100'000, 'x')}, "von der Gegenstelle beendet"},
        {{K::ConnectionClosed, 0, "bye"}, "von der Gegenstelle geschlossen"},
        {{K::ConnectionClosed, 0x2, "refused"}, "von der Gegenstelle geschlossen (Verbindung abgewiesen)"},
        // TLS alerts by their number; the library's English name is dropped.
        {{K::TransportError, 0x12a, "Bad certificate"}, "TLS: Zertifikat abgelehnt"},
        {{K::TransportError, 0x178, "No application protocol"}, "TLS: kein gemeinsames Anwendungsprotokoll"},
        {{K::TransportError, 0x1ff, ""}, "TLS: TLS-Alarm 255"},
        {{K::TransportError, 0x1234, "ERR_INTERNAL"}, "Transportfehler 0x1234"},
        // This device's own certificate check says why it refused, in German.
        {{K::TransportError, 0x12a, "Zertifikatsketten werden nicht akzeptiert"},
         "TLS: Zertifikat abgelehnt: Zertifikatsketten werden nicht akzeptiert"},
        {{K::TransportError, 0x12a, "invalid peer certificate: ApplicationVerificationFailure"},
         "TLS: Zertifikat abgelehnt: Schlüssel der Gegenstelle stimmt nicht"},
        {{K::TransportError, 0x12a, "invalid peer certificate: BadEncoding"},
         "TLS: Zertifikat abgelehnt: Zertifikat der Gegenstelle unlesbar"},
        // The peer's account of its refusal is its own words.
        {{K::ConnectionClosed, 0x12a, "invalid peer certificate: ApplicationVerificationFailure"},
         "von der Gegenstelle geschlossen (TLS: Zertifikat abgelehnt)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetError::connection_lost(c.why).message(), "Verbindung beendet: " + c.lost)
            << c.why.reason;
        // The same cause through the other factory: TimedOut reads "Verbindung beendet: keine
        // Antwort der Gegenstelle" above and "Verbindungsaufbau fehlgeschlagen: keine Antwort der
        // Gegenstelle" here.
        const auto never = NetError::handshake_failed(c.why);
        EXPECT_EQ(never.message(), "Verbindungsaufbau fehlgeschlagen: " + c.lost) << c.why.reason;
        // The same kind either way: callers decide by kind, not by text.
        EXPECT_TRUE(never.is(NetError::Kind::ConnectionLost));
        // As the kind is ConnectionLost in both cases, this flag is what tells a caller that no
        // connection had been established.
        EXPECT_TRUE(never.before_established());
    }
}

TEST(NetError, SystemErrorsInGerman) {
    // make_error_code puts a std::errc value in the generic category, whereas sockets report in
    // the system category; the text has to be found for both.
    EXPECT_EQ(NetError::socket(std::make_error_code(std::errc::address_in_use)).message(),
              "Socket: Adresse wird bereits verwendet");
    EXPECT_EQ(NetError::socket(std::make_error_code(std::errc::network_unreachable)).message(),
              "Socket: Netz nicht erreichbar");
    // One without a text of its own keeps its number.
    const auto rare = NetError::socket(std::make_error_code(std::errc::io_error)).message();
    // rfind with position 0 can match only at the start, so this is a prefix test. EIO is 5 on
    // Linux; what follows the bracket is left open.
    EXPECT_EQ(rare.rfind("Socket: Systemfehler 5 (", 0), 0u) << rare;
    // The same errno in the system category and in asio's own.
    EXPECT_EQ(NetError::socket(std::error_code(EACCES, std::system_category())).message(),
              "Socket: Zugriff verweigert");
    // The bare enumerator becomes a std::error_code through asio's own make_error_code.
    EXPECT_EQ(NetError::socket(asio::error::connection_refused).message(), "Socket: Verbindung abgewiesen");
}

TEST(NetError, ARealBindToATakenPortReadsInGerman) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed one;
    // local_endpoint() below returns the port it got. This socket must stay open until the second
    // bind has been tried.
    asio::ip::udp::socket first(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket second(io);
    // The constructor above leaves the socket unopened, and binding it like that would fail for a
    // bad descriptor instead of a taken address.
    second.open(asio::ip::udp::v4());
    std::error_code ec;
    // The overload with an error_code reports the failure in ec; the one without it throws.
    // Neither socket sets reuse_address, which could let the second bind succeed.
    second.bind(first.local_endpoint(), ec);
    // Stops the test here if the bind succeeded, as there would be no error to put into words.
    ASSERT_TRUE(ec);
    EXPECT_EQ(NetError::socket(ec).message(), "Socket: Adresse wird bereits verwendet");
}

TEST(NetError, ConnectRefusalsInGerman) {
    using K = ConnectError::Kind;
    // The prefix is the one handshake_failed uses, so a refused start and a failed handshake open
    // alike. Here the empty detail adds nothing, while InvalidServerName below appends the name it
    // was given.
    EXPECT_EQ(NetError::connect({K::EndpointStopping, ""}).message(),
              "Verbindungsaufbau fehlgeschlagen: Endpunkt wird beendet");
    EXPECT_EQ(NetError::connect({K::InvalidServerName, "-x"}).message(),
              "Verbindungsaufbau fehlgeschlagen: ungültiger Servername: -x");
}

}  // namespace
}  // namespace kestavon::net
