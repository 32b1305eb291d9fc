// The addresses the client talks to, the ones it redirects to, the ones the
// browser is handed, and the proxies it goes through.

#include <gtest/gtest.h>

#include "account/base_address.h"
#include "account/browser_url.h"
#include "account/http_status.h"
#include "account/proxy_env.h"
#include "account/redirect_policy.h"

namespace kestavon::account {
namespace {

TEST(BaseAddress, AcceptedFormsLoseTheirTrailingSlashes) {
    struct Case {
        std::string api_url;
        std::optional<std::string> base;
    };
    const std::vector<Case> cases = {
        {"https://api.example.org", "https://api.example.org"},
        {"https://api.example.org/", "https://api.example.org"},
        {"https://api.example.org/base///", "https://api.example.org/base"},
        {"https://", "https:"},
        {"https://anything goes here", "https://anything goes here"},
        {"http://localhost:8080/api", "http://localhost:8080/api"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://localhost", "http://localhost"},
        {"http://localhost/", "http://localhost"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.0.0.1:1/", "http://127.0.0.1:1"},
        {"http://127.0.0.1:08080//", "http://127.0.0.1:08080"},
        // None of these is sent anything.
        {"http://192.168.1.10:8080", std::nullopt},
        {"http://localhost.example.org", std::nullopt},
        {"http://localhostx:80", std::nullopt},
        {"http://127.0.0.10", std::nullopt},
        {"http://127.0.0.1.nip.io", std::nullopt},
        {"http://localhost:", std::nullopt},
        {"http://localhost:80a/", std::nullopt},
        {"http://localhost:-1", std::nullopt},
        {"http://127.0.0.1:8080?x", std::nullopt},
        {"HTTPS://api.example.org", std::nullopt},
        {"HTTP://localhost", std::nullopt},
        {" https://api.example.org", std::nullopt},
        {"http://127.0.0", std::nullopt},
        {"https:/", std::nullopt},
        {"ftp://localhost", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usable_base(c.api_url), c.base) << "'" << c.api_url << "'";
    }
    // The two parts are joined as they stand; a base that kept its slash would give "//v1/me".
    EXPECT_EQ(request_url("https://a.example/base", "/v1/me"), "https://a.example/base/v1/me");
}

// A sensitive call follows only to the same scheme, host and port, where case in the host does not
// count and a missing https port equals 443. Other calls may go to another https host, or from
// loopback http to loopback http, but not from https down to http.
TEST(RedirectPolicy, OnlyHttpsOrLoopbackAndSensitiveCallsStayAtTheirOrigin) {
    struct Case {
        const char* what;
        long status;
        const char* method;
        const char* base;
        const char* target;
        bool sensitive;
        std::optional<std::string> method_after;  // none: not followed
        // Compared only when the redirect is followed, so the refused cases leave it out.
        bool keeps_body = false;
    };
    // On 302 and 303 a POST becomes a GET without its body; 307 and 308 keep method and body, and
    // so does a DELETE on 301. A GET that stays a GET is expected to report keeps_body as true.
    const std::vector<Case> cases = {
        {"same origin 307 keeps POST", 307, "POST", "https://a.test:8443", "https://a.test:8443/v1/x", true, "POST", true},
        {"same origin 308 keeps PATCH", 308, "PATCH", "https://a.test:8443/base", "https://A.TEST:8443/y", true, "PATCH",
         true},
        {"303 turns POST into GET", 303, "POST", "https://a.test", "https://a.test/z", true, "GET", false},
        {"302 turns POST into GET", 302, "POST", "https://a.test", "https://a.test/z", true, "GET", false},
        {"301 keeps DELETE", 301, "DELETE", "https://a.test", "https://a.test:443/z", true, "DELETE", true},
        {"another host", 307, "POST", "https://a.test", "https://b.test/", true, std::nullopt},
        {"another port", 302, "GET", "https://a.test", "https://a.test:444/", true, std::nullopt},
        {"down to http", 301, "GET", "https://a.test", "http://a.test/", true, std::nullopt},
        {"down to http, not sensitive", 301, "GET", "https://a.test", "http://a.test/", false, std::nullopt},
        {"another https host, not sensitive", 302, "GET", "https://a.test", "https://b.test/", false, "GET", true},
        {"loopback http to itself", 307, "POST", "http://127.0.0.1:9000", "http://127.0.0.1:9000/v", true, "POST",
         true},
        {"loopback http to another loopback port, not sensitive", 302, "GET", "http://127.0.0.1:9000",
         "http://localhost:9001/", false, "GET", true},
        {"loopback http to a LAN host", 302, "GET", "http://127.0.0.1:9000", "http://10.0.0.1/", false, std::nullopt},
        {"loopback http to https elsewhere, not sensitive", 302, "GET", "http://localhost", "https://b.test/", false,
         "GET", true},
        {"another scheme", 302, "GET", "https://a.test", "ftp://a.test/", false, std::nullopt},
        {"not a redirect status", 300, "GET", "https://a.test", "https://a.test/", false, std::nullopt},
        {"304", 304, "GET", "https://a.test", "https://a.test/", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto next = follow_redirect(c.status, c.method, c.base, c.target, c.sensitive);
        // Past this point both sides agree, so *c.method_after below holds a value whenever next
        // does.
        ASSERT_EQ(next.has_value(), c.method_after.has_value()) << c.what;
        if (next) {
            EXPECT_EQ(next->method, *c.method_after) << c.what;
            EXPECT_EQ(next->keeps_body, c.keeps_body) << c.what;
        }
    }
}

TEST(BrowserUrl, HttpsAddressesWithoutControlCharactersOrQuotes) {
    struct Case {
        std::string url;
        bool accepted;
    };
    // The limit is 2048 bytes: 8 for the scheme plus 2040 passes, one more does not. C2 85 and C2
    // 9F are the UTF-8 forms of the control characters U+0085 and U+009F, whereas C2 A0 is the
    // no-break space just past that range. The NUL case gives its length, 20 characters plus the
    // NUL, because a plain literal would end before it and be accepted.
    const std::vector<Case> cases = {
        {"https://", true},
        {"https://checkout.example/pay?x=1#y", true},
        {"https://example.org/a b", true},
        {"https://example.org/caf\xC3\xA9", true},
        {"https://" + std::string(2040, 'a'), true},
        {"https://" + std::string(2041, 'a'), false},
        {"https:/", false},
        {"http://example.org", false},
        {"HTTPS://example.org", false},
        {"Https://example.org", false},
        {" https://example.org", false},
        {"https://example.org/\t", false},
        {"https://example.org/\n", false},
        {"https://example.org/\"", false},
        {std::string("https://example.org/\0", 21), false},
        {"https://example.org/\x7F", false},
        {"https://example.org/\xC2\x85", false},
        {"https://example.org/\xC2\x9F", false},
        {"https://example.org/\xC2\xA0", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_openable_url(c.url), c.accepted) << c.url.substr(0, 40);
    }
}

// The number is written even without a phrase. 418 is set aside as unused in the HTTP registry, so
// it reads like the unassigned 599.
TEST(HttpStatus, RegisteredPhrasesAndTheUnknownOnes) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(413), "413 Content Too Large");
    EXPECT_EQ(status_text(418), "418 <unknown status code>");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(ProxyEnvironment, EveryVariableInEitherCaseLowerCaseFirst) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> vars;
        const char* scheme;
        ProxyChoice expected;
    };
    // The scheme's own variable comes before ALL_PROXY, and an empty one is passed over: an empty
    // https_proxy with all_proxy set yields the all_proxy value. NO_PROXY comes back as its raw
    // text beside the proxy; proxy_for is given no host to match against it.
    const std::vector<Case> cases = {
        {"none", {}, "https", {"", ""}},
        {"upper-case HTTP_PROXY, which libcurl skips", {{"HTTP_PROXY", "http://p:1"}}, "http", {"http://p:1", ""}},
        {"lower case wins", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, "http",
         {"http://low:1", ""}},
        {"https takes HTTPS_PROXY", {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p:1"}}, "https",
         {"http://s:1", ""}},
        {"ALL_PROXY for either", {{"ALL_PROXY", "socks5://a:1"}}, "https", {"socks5://a:1", ""}},
        {"an empty value is unset", {{"https_proxy", ""}, {"all_proxy", "http://a:1"}}, "https", {"http://a:1", ""}},
        {"NO_PROXY", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "127.0.0.1,.local"}}, "https",
         {"http://s:1", "127.0.0.1,.local"}},
    };
    for (const auto& c : cases) {
        // Replaces the process environment, so proxy settings on the machine running the test have
        // no effect. It holds a reference to the row's map and must not outlive this turn of the
        // loop.
        const identity::EnvLookup env = [&vars = c.vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            // An empty value is returned as set, which leaves it to proxy_for to treat it as
            // missing.
            return it->second;
        };
        const auto got = proxy_for(c.scheme, env);
        EXPECT_EQ(got.proxy, c.expected.proxy) << c.what;
        EXPECT_EQ(got.no_proxy, c.expected.no_proxy) << c.what;
    }
}

}  // namespace
}  // namespace kestavon::account
