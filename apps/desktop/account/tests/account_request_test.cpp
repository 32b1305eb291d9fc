// The account client against the test account service: what goes on the
// wire, how every kind of reply is read, the token's life, the errors.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "exchange_bed.h"

namespace kestavon::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaFile;
using testing::ExchangeBed;
using testing::start_service;
using testsupport::ForcedReply;

// Sets the body alone; the status and content type stay at the defaults of ForcedReply, which the
// tests here rely on to mean a success.
ForcedReply ok_reply(std::string body = "{}") {
    ForcedReply r;
    r.body = std::move(body);
    return r;
}

// Sorting makes the comparison independent of the order on the wire. The expected lists must
// therefore be written in sorted order too.
std::vector<std::string> sorted_names(const testsupport::RecordedRequest& r) {
    auto names = r.header_names();
    std::sort(names.begin(), names.end());
    return names;
}

// Sends each kind of request and compares what the service recorded: method, target, the exact set
// of header names, and body. A header that libcurl adds or drops by itself fails the test as well.
TEST(AccountRequest, RequestBytesByMethodBodyAndToken) {
    ExchangeBed bed;
    auto service = start_service();
    bed.store->put_token("t0k3n");
    // The second path is for the last case, whose base address puts "/base" in front of "/v1/b".
    for (const char* path : {"/v1/a", "/base/v1/b"}) service->force(path, ok_reply());
    struct Case {
        const char* what;
        AccountRequest request;
        // Appended to the service's address to form the base: "/base//" and the path "/v1/b" must
        // join to "/base/v1/b", without doubled slashes.
        const char* api_suffix;
        const char* method;
        const char* target;
        std::vector<std::string> headers;  // sorted
        std::string body;
    };
    // The keys are out of order on purpose. nlohmann::json keeps objects sorted by key, so z, a,
    // m, n goes out as a, m, n, z, and the inner y, b as b, y.
    const json body = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}, {"m", "Grüße"}, {"n", -100}};
    const std::vector<Case> cases = {
        {"GET with the token", {Method::Get, "/v1/a", std::nullopt, true}, "", "GET", "/v1/a",
         {"Accept", "Authorization", "Host", "User-Agent"}, ""},
        {"POST with a body, the stored token not sent", {Method::Post, "/v1/a", body, false}, "", "POST", "/v1/a",
         {"Accept", "Content-Length", "Content-Type", "Host", "User-Agent"},
         R"({"a":{"b":null,"y":true},"m":"Grüße","n":-100,"z":1})"},
        {"POST without a body", {Method::Post, "/v1/a", std::nullopt, true}, "", "POST", "/v1/a",
         {"Accept", "Authorization", "Content-Length", "Host", "User-Agent"}, ""},
        {"PATCH with a body", {Method::Patch, "/v1/a", json{{"name", ""}, {"unattended_enabled", nullptr}}, true}, "",
         "PATCH", "/v1/a", {"Accept", "Authorization", "Content-Length", "Content-Type", "Host", "User-Agent"},
         R"({"name":"","unattended_enabled":null})"},
        {"DELETE", {Method::Delete, "/v1/a", std::nullopt, true}, "", "DELETE", "/v1/a",
         {"Accept", "Authorization", "Host", "User-Agent"}, ""},
        {"base with a path and trailing slashes", {Method::Get, "/v1/b", std::nullopt, false}, "/base//", "GET",
         "/base/v1/b", {"Accept", "Host", "User-Agent"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the check for exactly one request would also count those of earlier cases.
        service->clear_requests();
        const auto r = bed.call(c.request, service->base_url() + c.api_suffix);
        ASSERT_TRUE(r) << r;
        const auto got = service->requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, c.method);
        EXPECT_EQ(got[0].target, c.target);
        // This is also where a missing or surplus Authorization header is caught, since the check
        // of its value further down is skipped when there is none.
        EXPECT_EQ(sorted_names(got[0]), c.headers);
        EXPECT_EQ(got[0].body, c.body);
        EXPECT_EQ(got[0].header("User-Agent"), "KESTAVON-Desktop/0.1.0");
        EXPECT_EQ(got[0].header("Accept"), "*/*");
        EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(service->port()));
        if (got[0].header("Authorization")) {
            EXPECT_EQ(got[0].header("Authorization"), "Bearer t0k3n");
        }
        if (!c.body.empty()) {
            EXPECT_EQ(got[0].header("Content-Type"), "application/json");
            // The length is in bytes, not characters: in UTF-8 the "ü" and "ß" of "Grüße" take two
            // each.
            EXPECT_EQ(got[0].header("Content-Length"), std::to_string(c.body.size()));
        } else if (got[0].method == "POST") {
            // A POST without a body still has to state a length of zero. For GET and DELETE the
            // list of names above already rules the header out.
            EXPECT_EQ(got[0].header("Content-Length"), "0");
        }
    }
}

// Covers the two conditions that end a call before any connection: an unusable base address and,
// for an authenticated call, an unusable token. The request list is checked once at the end, so it
// speaks for all the calls together.
TEST(AccountRequest, NothingIsSentWithoutAUsableAddressOrToken) {
    ExchangeBed bed;
    auto service = start_service();
    const std::string port = std::to_string(service->port());
    // Not set, empty, plain http to a host other than loopback, a leading space, an upper-case
    // scheme, and a letter after the port. The loopback entries carry the port of the running
    // service, so a wrongly accepted one could show up as a recorded request.
    for (const std::optional<std::string>& api_url :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("http://192.168.1.10:" + port), std::optional<std::string>(" " + service->base_url()),
          std::optional<std::string>("HTTP://127.0.0.1:" + port), std::optional<std::string>("http://localhost:" + port + "x")}) {
        // The call asks for no token, so the error can come only from the address.
        const auto r = bed.call({Method::Get, "/v1/me", std::nullopt, false}, api_url);
        ASSERT_FALSE(r) << api_url.value_or("(none)");
        EXPECT_EQ(r.error(), core::ui_error("no_api", "Keine Konto-API eingestellt (Einstellungen → Netzwerk)."));
    }
    // Without a usable token an authenticated call stops here too.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("ab\xFF" "cd")}) {
        // The round without a token has to come first, because nothing in this loop removes one
        // that was stored. The last literal is written in two pieces because \xFF would otherwise
        // take in the "c" and "d" as further hex digits.
        if (token) bed.store->put_token(*token);
        const auto r = bed.call({Method::Get, "/v1/me", std::nullopt, true}, service->base_url());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), core::ui_error("unauthenticated", "Nicht angemeldet."));
    }
    EXPECT_TRUE(service->requests().empty());
}

// Maps each status and body to the result the caller sees. A 2xx gives the parsed value, or null
// when the body is not JSON; other statuses give an error built from the reply's "error" object
// where that is usable.
TEST(AccountRequest, EveryKindOfReply) {
    ExchangeBed bed;
    auto service = start_service();
    struct Case {
        const char* what;
        ForcedReply reply;
        AccountResult expected;
    };
    const auto fail = [](const char* code, const char* message) { return AccountResult(rt::err(core::ui_error(code, message))); };
    // An empty content_type is used for replies meant to come without that header.
    const auto reply = [](int status, std::string body, std::string content_type = "application/json") {
        ForcedReply r;
        r.status = status;
        r.body = std::move(body);
        r.content_type = std::move(content_type);
        return r;
    };
    // Code and message fall back separately. A numeric code becomes "http_error" while its message
    // "Konflikt" is kept, and a code without a message keeps "bad" beside the text made from the
    // status. An empty string is still a string, so the empty code is passed on unchanged.
    const std::vector<Case> cases = {
        {"200 object", reply(200, R"({"b":1,"a":[2]})"), json{{"a", {2}}, {"b", 1}}},
        {"201 array", reply(201, "[1,2]"), json{1, 2}},
        {"200 empty body", reply(200, ""), json(nullptr)},
        {"204", reply(204, "", ""), json(nullptr)},
        {"200 HTML", reply(200, "<html>hallo</html>", "text/html"), json(nullptr)},
        {"200 not JSON", reply(200, "ok"), json(nullptr)},
        {"200 without Content-Type", reply(200, R"({"x":true})", ""), json{{"x", true}}},
        {"400 with code and message", reply(400, R"({"error":{"code":"credentials_invalid","message":"Falsch"}})"),
         fail("credentials_invalid", "Falsch")},
        {"403 code and message beside other members",
         reply(403, R"({"error":{"code":"not_verified","message":"Bestätigen","detail":1},"x":2})"),
         fail("not_verified", "Bestätigen")},
        {"422 empty code", reply(422, R"({"error":{"code":"","message":"leer"}})"), fail("", "leer")},
        {"409 numeric code", reply(409, R"({"error":{"code":409,"message":"Konflikt"}})"), fail("http_error", "Konflikt")},
        {"400 code without message", reply(400, R"({"error":{"code":"bad"}})"),
         fail("bad", "Konto-Server antwortete mit HTTP 400 Bad Request")},
        {"400 numeric message", reply(400, R"({"error":{"code":"bad","message":5}})"),
         fail("bad", "Konto-Server antwortete mit HTTP 400 Bad Request")},
        {"404 error as a string", reply(404, R"({"error":"not found"})"),
         fail("http_error", "Konto-Server antwortete mit HTTP 404 Not Found")},
        {"502 no body", reply(502, "", ""), fail("http_error", "Konto-Server antwortete mit HTTP 502 Bad Gateway")},
        {"500 HTML", reply(500, "<html><h1>Fehler</h1></html>", "text/html"),
         fail("http_error", "Konto-Server antwortete mit HTTP 500 Internal Server Error")},
        {"503 top-level array", reply(503, R"([{"error":{"code":"x","message":"y"}}])"),
         fail("http_error", "Konto-Server antwortete mit HTTP 503 Service Unavailable")},
        {"418 has no registered phrase", reply(418, ""),
         fail("http_error", "Konto-Server antwortete mit HTTP 418 <unknown status code>")},
        {"an unfollowed 300", reply(300, ""), fail("http_error", "Konto-Server antwortete mit HTTP 300 Multiple Choices")},
        {"302 without Location", reply(302, ""), fail("http_error", "Konto-Server antwortete mit HTTP 302 Found")},
    };
    for (const auto& c : cases) {
        service->force("/v1/x", c.reply);
        const auto r = bed.call({Method::Get, "/v1/x", std::nullopt, false}, service->base_url());
        // This has to be an ASSERT: the lines below read the value or the error of both results,
        // which is valid only when both are of the same kind.
        ASSERT_EQ(r.ok(), c.expected.ok()) << c.what << ": " << r;
        if (r) EXPECT_EQ(*r, *c.expected) << c.what;
        else EXPECT_EQ(r.error(), c.expected.error()) << c.what;
    }
}

// Checks that the decoding follows the reply's charset, and that a byte-order mark overrides the
// charset named in the header.
TEST(AccountRequest, RepliesInOtherCharsets) {
    ExchangeBed bed;
    auto service = start_service();
    ForcedReply latin;
    latin.content_type = "application/json; charset=iso-8859-1";
    // Web encodings treat the label iso-8859-1 as windows-1252, in which byte 0x80 is the euro
    // sign; in strict Latin-1 it would be a control character.
    latin.body = "{\"amount\":\"5 \x80\",\"name\":\"J\xFCrgen\"}";
    service->force("/v1/latin", latin);
    ForcedReply utf16;
    // The label is wrong on purpose: the body is UTF-16, and only its byte-order mark says so.
    utf16.content_type = "application/json; charset=iso-8859-1";
    const std::string text = R"({"name":"Jürgen"})";
    utf16.body = "\xFF\xFE";
    // Writes each character as one little-endian UTF-16 unit, low byte first, so "ü" (U+00FC)
    // becomes FC 00. This works only for characters below U+10000, which would otherwise need two
    // units.
    for (const char32_t c : std::u32string(U"{\"name\":\"Jürgen\"}")) {
        utf16.body += static_cast<char>(c & 0xFF);
        utf16.body += static_cast<char>(c >> 8);
    }
    service->force("/v1/utf16", utf16);
    auto r = bed.call({Method::Get, "/v1/latin", std::nullopt, false}, service->base_url());
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(*r, (json{{"amount", "5 €"}, {"name", "Jürgen"}}));
    r = bed.call({Method::Get, "/v1/utf16", std::nullopt, false}, service->base_url());
    ASSERT_TRUE(r) << r;
    // The dump is compact UTF-8, so with a single key it must match the original literal byte for
    // byte.
    EXPECT_EQ(r->dump(), text);
}

// Gives the same 401 to a sign-in and to an authenticated call. Only the second may remove the
// stored token, because only there was it the token that the server refused.
TEST(AccountRequest, UnauthorizedDeletesTheTokenOfAnAuthenticatedCallOnly) {
    ExchangeBed bed;
    auto service = start_service();
    ForcedReply refused;
    refused.status = 401;
    refused.body = R"({"error":{"code":"token_invalid","message":"Sitzung abgelaufen"}})";
    service->force("/v1/me", refused);
    service->force("/v1/auth/login", refused);

    bed.store->put_token("old");
    // The last field is false, so the stored token is not part of this call.
    auto r = bed.call({Method::Post, "/v1/auth/login", json{{"email", "a@b"}}, false}, service->base_url());
    EXPECT_EQ(r.error(), core::ui_error("token_invalid", "Sitzung abgelaufen"));
    EXPECT_EQ(bed.store->token(), "old") << "a failed sign-in leaves the token alone";

    r = bed.call({Method::Get, "/v1/me", std::nullopt, true}, service->base_url());
    EXPECT_EQ(r.error(), core::ui_error("token_invalid", "Sitzung abgelaufen"));
    EXPECT_EQ(bed.store->token(), std::nullopt);

    // A deletion that fails changes nothing of the answer.
    bed.store->put_token("old");
    bed.store->fail_secret_writes = true;
    r = bed.call({Method::Get, "/v1/me", std::nullopt, true}, service->base_url());
    EXPECT_EQ(r.error(), core::ui_error("token_invalid", "Sitzung abgelaufen"));
    // The failed deletion left "old" in the store, and the next call needs it: without a token it
    // would stop at "unauthenticated" and never see the bare 401.
    bed.store->fail_secret_writes = false;

    // A bare 401 is an HTTP error, and signs out all the same.
    refused.body = "";
    service->force("/v1/me", refused);
    r = bed.call({Method::Get, "/v1/me", std::nullopt, true}, service->base_url());
    EXPECT_EQ(r.error(), core::ui_error("http_error", "Konto-Server antwortete mit HTTP 401 Unauthorized"));
    EXPECT_EQ(bed.store->token(), std::nullopt);
}

// The error message must contain the full request address, not just the configured base, so that a
// wrong path in the settings can be seen.
TEST(AccountRequest, UnreachableServerNamesTheWholeUrl) {
    ExchangeBed bed;
    // A port nothing listens on: bound, read, closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets bind choose a free one; getsockname then reads back which it
    // was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The port is stored in network byte order, hence ntohs. The trailing slash must not be
    // doubled: "/api/" and "/v1/me" become "/api/v1/me".
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/";
    const auto r = bed.call({Method::Get, "/v1/me", std::nullopt, false}, base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    const std::string prefix = "Konto-Server nicht erreichbar (http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                               "/api/v1/me): ";
    EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
    // The rest is the description of the failure, whose wording may vary, so the test asks only
    // that there is some.
    EXPECT_GT(r.error().message.size(), prefix.size());
}

// A success needs its whole body, so a break makes it a network error. A refusal is already
// decided by its status and keeps its HTTP error.
TEST(AccountRequest, ABodyThatBreaksOffFailsASuccessOnly) {
    ExchangeBed bed;
    auto service = start_service();
    ForcedReply cut;
    cut.body = R"([{"device_id":1,"name":"Büro"},{"device_id":2,"name":"Werkstatt"}])";
    // The first 20 bytes of this body are [{"device_id":1,"nam and no JSON document. Read like any
    // other unparsable body they would give null, and a lost list would look like a success.
    cut.cut_after = 20;
    service->force("/v1/devices", cut);
    auto r = bed.call({Method::Get, "/v1/devices", std::nullopt, false}, service->base_url());
    ASSERT_FALSE(r) << r;
    EXPECT_EQ(r.error().code, "network");
    EXPECT_TRUE(r.error().message.starts_with("Konto-Server nicht erreichbar (" + service->base_url() + "/v1/devices): "))
        << r.error().message;

    // A refusal whose body breaks off is still the refusal, read as empty.
    cut.status = 500;
    cut.body = R"({"error":{"code":"boom","message":"kaputt"}})";
    service->force("/v1/devices", cut);
    r = bed.call({Method::Get, "/v1/devices", std::nullopt, false}, service->base_url());
    // With the whole body the code would be "boom" and the message "kaputt"; the fallback shows
    // that nothing was taken from the fragment.
    EXPECT_EQ(r.error(), core::ui_error("http_error", "Konto-Server antwortete mit HTTP 500 Internal Server Error"));
}

// Checks the size limit on both sides: a longer success fails, a body of exactly the limit passes,
// and a longer refusal keeps its status error.
TEST(AccountRequest, AFloodingReplyIsNotReadPastTheLimit) {
    ExchangeBed bed;
    bed.config.max_reply_bytes = 4096;
    auto service = start_service();
    // The body is 65539 bytes of valid JSON, a padded [1], so its size is the only reason it can
    // fail.
    ForcedReply flood = ok_reply("[" + std::string(64 * 1024, ' ') + "1]");
    service->force("/v1/devices", flood);
    auto r = bed.call({Method::Get, "/v1/devices", std::nullopt, false}, service->base_url());
    ASSERT_FALSE(r) << r;
    EXPECT_EQ(r.error().code, "network");
    EXPECT_NE(r.error().message.find("Antwort größer als 4096 Bytes"), std::string::npos) << r.error().message;

    // Right at the limit the reply is read in full.
    service->force("/v1/devices", ok_reply("[" + std::string(4096 - 3, ' ') + "1]"));
    r = bed.call({Method::Get, "/v1/devices", std::nullopt, false}, service->base_url());
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(*r, nlohmann::json::array({1}));

    // A flooding refusal is still the refusal.
    flood.status = 503;
    service->force("/v1/devices", flood);
    r = bed.call({Method::Get, "/v1/devices", std::nullopt, false}, service->base_url());
    EXPECT_EQ(r.error(), core::ui_error("http_error", "Konto-Server antwortete mit HTTP 503 Service Unavailable"));
}

TEST(AccountRequest, TheTotalTimeLimitEndsASlowExchange) {
    ExchangeBed bed;
    // Far below the 5 seconds the service waits before it answers, so the client's limit has to
    // end the call.
    bed.config.timings.exchange_total = 300ms;
    auto service = start_service();
    ForcedReply slow = ok_reply();
    slow.delay = 5s;
    service->force("/v1/me", slow);
    const auto started = std::chrono::steady_clock::now();
    const auto r = bed.call({Method::Get, "/v1/me", std::nullopt, false}, service->base_url());
    ASSERT_FALSE(r) << r;
    EXPECT_EQ(r.error().code, "network");
    EXPECT_NE(r.error().message.find(service->base_url() + "/v1/me"), std::string::npos) << r.error().message;
    // The bound leaves a slow machine ample room over 300 ms, yet stays under the 5 seconds that
    // waiting for the reply would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "not waited for the server";
}

// A second test service plays the proxy. The two give different answers, so the value shows which
// one was asked, and the recorded requests confirm it.
TEST(AccountRequest, ProxiesFromTheEnvironmentIncludingUpperCaseHttpProxy) {
    ExchangeBed bed;
    auto service = start_service();
    auto proxy = start_service();
    proxy->force("/v1/me", ok_reply(R"({"via":"proxy"})"));
    bed.config.env = testing::env_of({{"HTTP_PROXY", proxy->base_url()}});
    auto r = bed.call({Method::Get, "/v1/me", std::nullopt, false}, service->base_url());
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(*r, (json{{"via", "proxy"}}));
    ASSERT_EQ(proxy->requests().size(), 1u);
    // A client sends a plain http request to a proxy with the absolute URL as its target, where a
    // direct request has only the path.
    EXPECT_EQ(proxy->requests()[0].target, service->base_url() + "/v1/me");
    EXPECT_TRUE(service->requests().empty());

    bed.config.env = testing::env_of({{"HTTP_PROXY", proxy->base_url()}, {"NO_PROXY", "127.0.0.1"}});
    service->force("/v1/me", ok_reply(R"({"via":"direct"})"));
    r = bed.call({Method::Get, "/v1/me", std::nullopt, false}, service->base_url());
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(*r, (json{{"via", "direct"}}));
    // Still the one request from the first call: NO_PROXY names the host without a port and covers
    // the service on its port.
    EXPECT_EQ(proxy->requests().size(), 1u);
}

// Checks that ca_file decides which servers are accepted, first with the authority of the server's
// certificate and then with another one.
TEST(AccountRequest, HttpsAgainstTheTrustStoreItIsGiven) {
    const auto certs = testsupport::make_test_certificates();
    CaFile trusted(certs.ca_pem);
    // A second, separately made set of certificates supplies an authority that did not issue the
    // server's.
    CaFile stranger(testsupport::make_test_certificates().ca_pem);
    ExchangeBed bed;
    auto service = start_service(certs.server);
    service->force("/v1/me", ok_reply(R"({"id":"x"})"));
    bed.config.ca_file = trusted.path().string();
    // Both spellings are tried because TLS checks the certificate against the host in the URL, and
    // an IP address is matched separately from a name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const auto r = bed.call({Method::Get, "/v1/me", std::nullopt, false}, service->base_url(host));
        ASSERT_TRUE(r) << host << ": " << r;
        EXPECT_EQ(*r, (json{{"id", "x"}}));
    }
    EXPECT_TRUE(service->requests().back().tls);

    // A certificate of an authority the client does not trust: no exchange.
    bed.config.ca_file = stranger.path().string();
    const auto r = bed.call({Method::Get, "/v1/me", std::nullopt, false}, service->base_url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    // The two requests are those of the loop above; the refused handshake adds none.
    EXPECT_EQ(service->requests().size(), 2u);
}

}  // namespace
}  // namespace kestavon::account
