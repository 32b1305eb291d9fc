// Redirects: followed hop by hop within the call's limits, never taking the
// body or the token anywhere but to the address they were meant for.

#include <gtest/gtest.h>

#include "exchange_bed.h"

namespace kestavon::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaFile;
using testing::ExchangeBed;
using testing::start_service;
using testsupport::ForcedReply;

// The empty content type leaves the redirect with a location and a status but no described body.
// The status decides how the client goes on: these tests expect 307 and 308 to repeat method and
// body, and 303 to turn a POST into a GET.
ForcedReply redirect(int status, std::string location) {
    ForcedReply r;
    r.status = status;
    r.content_type = "";
    r.location = std::move(location);
    return r;
}

// The status stays at ForcedReply's own default, which the client has to accept as a success for
// the tests that end here.
ForcedReply final_reply() {
    ForcedReply r;
    r.body = R"({"done":true})";
    return r;
}

// Two https services on loopback with one test authority.
struct TlsPair {
    // Members are initialised in declaration order, and ca, a and b all read certs, so certs has
    // to stay first.
    testsupport::TestCertificates certs = testsupport::make_test_certificates();
    CaFile ca{certs.ca_pem};
    // Both services start with the same server certificate and the client is given one authority
    // for them, so a refused hop between them comes from the redirect rules and not from a failed
    // handshake.
    std::unique_ptr<testsupport::AccountService> a = start_service(certs.server);
    std::unique_ptr<testsupport::AccountService> b = start_service(certs.server);
    ExchangeBed bed;
    TlsPair() {
        bed.config.ca_file = ca.path().string();
        // Requests whose last field is true carry this token as a Bearer header; those with false
        // go out without it.
        bed.store->put_token("t0k3n");
    }
};

TEST(Redirects, AChainWithinTheOriginCarriesBodyAndTokenOn) {
    TlsPair t;
    t.a->force("/v1/one", redirect(307, "/v1/two"));
    // The first hop uses a relative location and the second an absolute one, so both forms have to
    // resolve to the same origin.
    t.a->force("/v1/two", redirect(308, t.a->base_url() + "/v1/three"));
    t.a->force("/v1/three", final_reply());
    const auto r = t.bed.call({Method::Post, "/v1/one", json{{"password", "geheim"}}, true}, t.a->base_url());
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(*r, (json{{"done", true}}));
    const auto got = t.a->requests();
    // One original request plus two hops, and the loop below holds each of them to the same
    // method, body and headers.
    ASSERT_EQ(got.size(), 3u);
    for (const auto& req : got) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.body, R"({"password":"geheim"})");
        EXPECT_EQ(req.header("Authorization"), "Bearer t0k3n");
        EXPECT_EQ(req.header("Content-Type"), "application/json");
    }
}

TEST(Redirects, SeeOtherContinuesAsAGetWithoutBody) {
    TlsPair t;
    t.a->force("/v1/donations/checkout", redirect(303, "/v1/result"));
    t.a->force("/v1/result", final_reply());
    const auto r =
        t.bed.call({Method::Post, "/v1/donations/checkout", json{{"amount_cents", 500}}, true}, t.a->base_url());
    ASSERT_TRUE(r) << r;
    const auto got = t.a->requests();
    ASSERT_EQ(got.size(), 2u);
    // got[0] is the original POST; got[1] is the request made after the 303. The token still goes
    // along because the origin has not changed.
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].body, "");
    EXPECT_FALSE(got[1].header("Content-Type"));
    EXPECT_EQ(got[1].header("Authorization"), "Bearer t0k3n");
}

TEST(Redirects, TenAreFollowedTheEleventhFails) {
    TlsPair t;
    // This chains r0 to r1 and so on up to r10 to r11. The next line replaces the reply for r10,
    // leaving ten redirects (r0 to r9) and therefore eleven requests.
    for (int i = 0; i < 11; ++i) t.a->force("/v1/r" + std::to_string(i), redirect(302, "/v1/r" + std::to_string(i + 1)));
    t.a->force("/v1/r10", final_reply());
    auto r = t.bed.call({Method::Get, "/v1/r0", std::nullopt, true}, t.a->base_url());
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(t.a->requests().size(), 11u);

    // The recorded requests are dropped so that the count below covers the second call alone.
    t.a->clear_requests();
    t.a->force("/v1/r10", redirect(302, "/v1/r11"));
    t.a->force("/v1/r11", final_reply());
    r = t.bed.call({Method::Get, "/v1/r0", std::nullopt, true}, t.a->base_url());
    ASSERT_FALSE(r) << r;
    EXPECT_EQ(r.error().code, "network");
    // The error names the address the call started with, r0, and not the hop at which the limit
    // was reached.
    EXPECT_TRUE(r.error().message.starts_with("Konto-Server nicht erreichbar (" + t.a->base_url() + "/v1/r0): "))
        << r.error().message;
    EXPECT_EQ(t.a->requests().size(), 11u) << "the eleventh redirect is not followed";
}

// In each case the redirect is not followed, and the redirect reply itself becomes the call's
// result: an http_error carrying its status.
TEST(Redirects, BodyAndTokenNeverLeaveTheirOrigin) {
    TlsPair t;
    struct Case {
        const char* what;
        int status;
        std::string location;
        AccountRequest request;
    };
    // Service a also answers under the name localhost on this port, so those cases change the host
    // name while still reaching the same server.
    const std::string port = std::to_string(t.a->port());
    const std::vector<Case> cases = {
        {"token to another host", 302, "https://localhost:" + port + "/v1/x", {Method::Get, "/v1/me", {}, true}},
        {"password to another host", 307, "https://localhost:" + port + "/v1/x",
         {Method::Post, "/v1/me", json{{"password", "geheim"}}, false}},
        {"token to another port", 308, t.b->base_url() + "/v1/x", {Method::Get, "/v1/me", {}, true}},
        {"password to another port", 307, t.b->base_url() + "/v1/x",
         {Method::Post, "/v1/me", json{{"password", "geheim"}}, false}},
        {"down to http on the same host and port", 301, "http://127.0.0.1:" + port + "/v1/x",
         {Method::Get, "/v1/me", {}, true}},
        {"down to http, nothing sensitive", 302, "http://127.0.0.1:" + port + "/v1/x",
         {Method::Get, "/v1/me", {}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t.a->clear_requests();
        t.b->clear_requests();
        // Both possible targets are set up to answer with success, so a redirect that was followed
        // by mistake would show as a successful call and not as some other failure.
        t.a->force("/v1/me", redirect(c.status, c.location));
        t.a->force("/v1/x", final_reply());
        t.b->force("/v1/x", final_reply());
        const auto r = t.bed.call(c.request, t.a->base_url());
        ASSERT_FALSE(r) << r;
        EXPECT_EQ(r.error().code, "http_error");
        EXPECT_EQ(r.error().message, "Konto-Server antwortete mit HTTP " + std::to_string(c.status) + " " +
                                         std::string(testsupport::reason_of(c.status)));
        // The localhost cases lead back to service a, so only this count, not the emptiness of b,
        // shows that they were not followed.
        EXPECT_EQ(t.a->requests().size(), 1u);
        EXPECT_TRUE(t.b->requests().empty());
    }
}

TEST(Redirects, ACallWithNothingToGuardMayGoToAnotherHttpsOrigin) {
    TlsPair t;
    // Host name and port both differ from the starting address, but the scheme stays https and the
    // request has neither body nor token.
    t.a->force("/v1/status", redirect(302, t.b->base_url("localhost") + "/v1/status"));
    t.b->force("/v1/status", final_reply());
    const auto r = t.bed.call({Method::Get, "/v1/status", std::nullopt, false}, t.a->base_url());
    ASSERT_TRUE(r) << r;
    ASSERT_EQ(t.b->requests().size(), 1u);
    EXPECT_FALSE(t.b->requests()[0].header("Authorization"));
}

TEST(Redirects, PlainHttpStaysOnLoopback) {
    ExchangeBed bed;
    bed.store->put_token("t0k3n");
    auto a = start_service();
    auto b = start_service();
    // Over plain http the same-origin rule holds as well: the POST with its body and token follows
    // this hop.
    a->force("/v1/me", redirect(307, "/v1/me2"));
    a->force("/v1/me2", final_reply());
    auto r = bed.call({Method::Post, "/v1/me", json{{"k", 1}}, true}, a->base_url());
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(a->requests().size(), 2u);

    // Nothing to guard: another loopback port is fine over http.
    a->force("/v1/open", redirect(302, b->base_url("localhost") + "/v1/open"));
    b->force("/v1/open", final_reply());
    r = bed.call({Method::Get, "/v1/open", std::nullopt, false}, a->base_url());
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(b->requests().size(), 1u);

    // The token is not.
    a->force("/v1/me", redirect(307, b->base_url() + "/v1/me"));
    r = bed.call({Method::Get, "/v1/me", std::nullopt, true}, a->base_url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Konto-Server antwortete mit HTTP 307 Temporary Redirect");
    // The count is still the one from the open call above, since b's requests were not cleared; a
    // second one would mean the token had been sent there.
    EXPECT_EQ(b->requests().size(), 1u);
}

}  // namespace
}  // namespace kestavon::account
