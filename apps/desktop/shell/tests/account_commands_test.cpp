// The account commands through the dispatcher against the test account
// service: what each sends, what it keeps, what it answers.

#include <gtest/gtest.h>

#include "account_bed.h"
#include "support/account/totp.h"

namespace kestavon::desktop {
namespace {

using nlohmann::json;
using testing::AccountShell;
using testing::parsed;
using testsupport::ForcedReply;

// Builds the reply a test hands to the service's force(). The default status makes a plain body a
// success; the failure cases pass 401, 403, 500 or 503 themselves.
ForcedReply forced(std::string body, int status = 200) {
    ForcedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Sets just the device name. AccountShell fills in api_url on its own copy, so the result needs no
// address. The name must turn up as device_label in the bodies of registration, verification and
// sign-in.
Settings with_name(const char* name) {
    Settings s;
    s.device_name = name;
    return s;
}

// Fixes the request format as exact text, one row per call. The bodies are compared as strings, so
// their alphabetical key order counts, and so does the way a missing optional argument is written,
// for example "totp":null.
TEST(AccountCommands, WhatEachCommandSends) {
    AccountShell a(with_name("Werkbank"));
    // The token used here is invented and the data is nonsense, so the service's own answers would
    // be refusals. With these forced replies just the request matters. A forced reply serves more
    // than one request: /v1/devices/42 is forced once and patched by three rows.
    for (const char* path : {"/v1/me", "/v1/auth/register", "/v1/auth/verify", "/v1/auth/resend", "/v1/auth/logout",
                             "/v1/auth/logout-all", "/v1/me/mfa/setup", "/v1/me/mfa/enable", "/v1/me/mfa/disable",
                             "/v1/devices", "/v1/devices/42", "/v1/devices/18446744073709551615", "/v1/me/donations",
                             "/v1/donations/checkout", "/v1/me/donations/portal", "/v1/turn"}) {
        a.service->force(path, forced("{}"));
    }
    // Sign-in needs a reply of its own: an answer without a token counts as a protocol error, so
    // "{}" would make the login rows fail. Verification accepts "{}" because a session is optional
    // there.
    a.service->force("/v1/auth/login", forced(R"({"token":"new"})"));
    // An empty body means that neither a body nor a Content-Type may be sent. token tells whether
    // the bearer token must go along.
    struct Case {
        const char* command;
        json args;
        const char* method;
        const char* path;
        std::string body;
        bool token;
    };
    // The rows fix what is passed on untouched and what is not. Blanks around the address and the
    // code stay, and so do a negative amount and the interval "Jahr", which are left for the
    // service to judge. The caller's device_label gives way to the one from the settings, and a
    // null request is treated like an empty object. A missing totp and a null one both send null,
    // while "" stays "". Ids reach up to 2^64-1, amounts up to 2^63-1.
    const std::vector<Case> cases = {
        {"account_status", json::object(), "GET", "/v1/me", "", true},
        {"account_register",
         {{"request",
           {{"kind", "business"}, {"email", " E@x.test "}, {"password", "pw"}, {"first_name", "A"},
            {"last_name", "B"}, {"phone", "+49"}, {"accepted_terms", true}, {"device_label", "vom Aufrufer"},
            {"company",
             {{"name", "N"}, {"street", "S"}, {"postal_code", "1"}, {"city", "C"}, {"country", "DE"},
              {"vat_id", nullptr}}}}}},
         "POST", "/v1/auth/register",
         R"({"accepted_terms":true,"company":{"city":"C","country":"DE","name":"N","postal_code":"1","street":"S",)"
         R"("vat_id":null},"device_label":"Werkbank","email":" E@x.test ","first_name":"A","kind":"business",)"
         R"("last_name":"B","password":"pw","phone":"+49"})",
         false},
        {"account_register", {{"request", nullptr}}, "POST", "/v1/auth/register", R"({"device_label":"Werkbank"})",
         false},
        {"account_verify", {{"email", "e@x"}, {"channel", "email"}, {"code", " 1234 "}}, "POST", "/v1/auth/verify",
         R"({"channel":"email","code":" 1234 ","device_label":"Werkbank","email":"e@x"})", false},
        {"account_resend", {{"email", "e@x"}, {"channel", "sms"}}, "POST", "/v1/auth/resend",
         R"({"channel":"sms","email":"e@x"})", false},
        {"account_login", {{"email", "e@x"}, {"password", "pw"}, {"totp", nullptr}}, "POST", "/v1/auth/login",
         R"({"device_label":"Werkbank","email":"e@x","password":"pw","totp":null})", false},
        {"account_login", {{"email", "e@x"}, {"password", "pw"}}, "POST", "/v1/auth/login",
         R"({"device_label":"Werkbank","email":"e@x","password":"pw","totp":null})", false},
        {"account_login", {{"email", "e@x"}, {"password", "pw"}, {"totp", ""}}, "POST", "/v1/auth/login",
         R"({"device_label":"Werkbank","email":"e@x","password":"pw","totp":""})", false},
        {"account_logout", {{"everywhere", false}}, "POST", "/v1/auth/logout", "", true},
        {"account_logout", {{"everywhere", true}}, "POST", "/v1/auth/logout-all", "", true},
        {"account_mfa_setup", json::object(), "POST", "/v1/me/mfa/setup", "", true},
        {"account_mfa_enable", {{"code", "012345"}}, "POST", "/v1/me/mfa/enable", R"({"code":"012345"})", true},
        {"account_mfa_disable", {{"code", "x"}}, "POST", "/v1/me/mfa/disable", R"({"code":"x"})", true},
        {"account_devices", json::object(), "GET", "/v1/devices", "", true},
        {"account_device_update", {{"deviceId", 42}}, "PATCH", "/v1/devices/42",
         R"({"name":null,"unattended_enabled":null})", true},
        {"account_device_update", {{"deviceId", 42}, {"name", ""}, {"unattendedEnabled", nullptr}}, "PATCH",
         "/v1/devices/42", R"({"name":"","unattended_enabled":null})", true},
        {"account_device_update", {{"deviceId", 42}, {"name", "Büro"}, {"unattendedEnabled", true}}, "PATCH",
         "/v1/devices/42", R"({"name":"Büro","unattended_enabled":true})", true},
        {"account_device_remove", {{"deviceId", 18446744073709551615ull}}, "DELETE",
         "/v1/devices/18446744073709551615", "", true},
        {"account_donations", json::object(), "GET", "/v1/me/donations", "", true},
        {"account_donation_checkout", {{"amountCents", -100}, {"interval", "month"}}, "POST",
         "/v1/donations/checkout", R"({"amount_cents":-100,"interval":"month"})", true},
        {"account_donation_checkout", {{"amountCents", 9223372036854775807ll}, {"interval", "Jahr"}}, "POST",
         "/v1/donations/checkout", R"({"amount_cents":9223372036854775807,"interval":"Jahr"})", true},
        {"account_donation_portal", json::object(), "POST", "/v1/me/donations/portal", "", true},
        {"call_ice_servers", json::object(), "GET", "/v1/turn", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        // Put back for each row, because the logout rows delete the token and the login rows
        // replace it with "new". It is also there for the rows that expect no Authorization
        // header, which shows that those commands leave a stored token out.
        a.store->put_token("t0k3n");
        // Empties the log first, so that the single request expected below can only come from this
        // call.
        a.take_requests();
        const auto answer = a.call(c.command, c.args);
        EXPECT_TRUE(answer.resolved) << answer;
        const auto got = a.take_requests();
        // Must be an ASSERT, since got[0] is read next. A failure ends the whole test, and the
        // remaining rows do not run.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, c.method);
        EXPECT_EQ(got[0].target, c.path);
        EXPECT_EQ(got[0].body, c.body);
        // Compared as an optional, so a header that is present but empty does not pass for a
        // missing one.
        EXPECT_EQ(got[0].header("Authorization"), c.token ? std::optional<std::string>("Bearer t0k3n") : std::nullopt);
        // The header depends on the body and not on the method: a POST without a body, such as the
        // logout, carries none.
        EXPECT_EQ(got[0].header("Content-Type").has_value(), !c.body.empty());
    }
}

// Arguments are checked before the token or the service comes into play. Each row names the
// argument that the refusal must point at.
TEST(AccountCommands, IllTypedArgumentsAreRefusedBeforeAnyRequest) {
    AccountShell a;
    a.store->put_token("t0k3n");
    struct Case {
        const char* command;
        json args;
        const char* key;
    };
    // No value is converted: "1", 1.5 and -1 are no device ids, and 123456 is no code although its
    // digits would fit. The amount 9223372036854775808 is 2^63, one more than the largest the
    // sending test lets through. Optional arguments such as totp, name and unattendedEnabled may
    // be missing or null, but a wrong type is still refused.
    const std::vector<Case> cases = {
        {"account_register", json::object(), "request"},
        {"account_register", {{"request", "text"}}, "request"},
        {"account_register", {{"request", {1, 2}}}, "request"},
        {"account_verify", {{"email", "e"}, {"channel", "email"}}, "code"},
        {"account_verify", {{"email", 5}, {"channel", "email"}, {"code", "1"}}, "email"},
        {"account_resend", {{"email", "e"}, {"channel", nullptr}}, "channel"},
        {"account_login", {{"email", "e"}, {"password", "p"}, {"totp", 123456}}, "totp"},
        {"account_login", {{"email", "e"}}, "password"},
        {"account_logout", {{"everywhere", "yes"}}, "everywhere"},
        {"account_logout", json::object(), "everywhere"},
        {"account_mfa_enable", {{"code", 123456}}, "code"},
        {"account_device_update", {{"deviceId", -1}}, "deviceId"},
        {"account_device_update", {{"deviceId", 1.5}}, "deviceId"},
        {"account_device_update", {{"deviceId", "1"}}, "deviceId"},
        {"account_device_update", {{"deviceId", 1}, {"name", 5}}, "name"},
        {"account_device_update", {{"deviceId", 1}, {"unattendedEnabled", "true"}}, "unattendedEnabled"},
        {"account_device_remove", json::object(), "deviceId"},
        {"account_donation_checkout", {{"amountCents", 1.5}, {"interval", "month"}}, "amountCents"},
        {"account_donation_checkout", {{"amountCents", 9223372036854775808ull}, {"interval", "month"}}, "amountCents"},
        {"account_donation_checkout", {{"amountCents", "500"}, {"interval", "month"}}, "amountCents"},
        {"account_donation_checkout", {{"amountCents", 500}}, "interval"},
        {"open_url", {{"url", 5}}, "url"},
        {"open_url", json::object(), "url"},
    };
    for (const auto& c : cases) {
        const auto answer = a.call(c.command, c.args);
        EXPECT_FALSE(answer.resolved) << c.command << " " << c.args.dump();
        // These refusals are a bare JSON string, unlike the object with code and message that a
        // command answers when it fails later. The ASSERT keeps get<std::string>() from throwing
        // on such an object.
        const auto text = parsed(answer);
        ASSERT_TRUE(text.is_string()) << answer;
        // Compares just the start, which names argument and command; the wording of the reason
        // behind it is left open.
        EXPECT_TRUE(text.get<std::string>().starts_with("invalid args `" + std::string(c.key) + "` for command `" +
                                                        c.command + "`"))
            << text;
    }
    // Checked once after the loop and so for all rows together. The token must survive as well,
    // because two of the refused calls are logouts.
    EXPECT_TRUE(a.service->requests().empty());
    EXPECT_EQ(a.store->token(), "t0k3n");
}

// Walks through a whole registration with the service's own answers, nothing forced. The steps
// build on each other: the codes exist only after registering, and the session comes only once
// both channels are confirmed.
TEST(AccountCommands, RegistrationAndVerificationSignIn) {
    AccountShell a(with_name("Werkbank"));
    const json registration = {{"kind", "private"}, {"email", "erika@example.test"}, {"password", "sehr-geheim-12"},
                               {"first_name", "Erika"}, {"last_name", "Muster"}, {"phone", "+49151"},
                               {"accepted_terms", true}};
    auto r = a.call("account_register", {{"request", registration}});
    ASSERT_TRUE(r.resolved) << r;
    EXPECT_EQ(parsed(r), (json{{"delivery", {{"email", "sent"}, {"phone", "sent"}}}}));
    EXPECT_EQ(a.store->token(), std::nullopt) << "registration does not sign in";

    // Reads the code from the service's book at the time of the call and dereferences it, so a
    // code for that channel must have been issued before.
    const auto verify = [&](const char* channel) {
        return a.call("account_verify", {{"email", "erika@example.test"}, {"channel", channel},
                                         {"code", *a.service->book().code_for("erika@example.test", channel)}});
    };
    r = verify("email");
    ASSERT_TRUE(r.resolved) << r;
    // One confirmed channel of two: the call succeeds, but the reply has no session, so there is
    // nothing to store yet.
    EXPECT_EQ(parsed(r), (json{{"email_verified", true}, {"phone_verified", false}, {"status", "pending_verification"}}));
    EXPECT_EQ(a.store->token(), std::nullopt);
    // The wrong code comes between the two good ones on purpose: a failed try must not keep the
    // right code from working afterwards.
    r = a.call("account_verify", {{"email", "erika@example.test"}, {"channel", "phone"}, {"code", "000000"}});
    EXPECT_EQ(parsed(r), (json{{"code", "code_invalid"}, {"message", "Code ungültig"}}));

    r = verify("phone");
    ASSERT_TRUE(r.resolved) << r;
    const auto reply = parsed(r);
    EXPECT_EQ(reply["status"], "active");
    ASSERT_TRUE(reply["session"]["token"].is_string());
    // The session goes to the caller and into the key store, and both must hold the same token;
    // the status call below relies on the stored one.
    EXPECT_EQ(a.store->token(), reply["session"]["token"].get<std::string>());

    r = a.call("account_status", json::object());
    ASSERT_TRUE(r.resolved) << r;
    // Compared as text because parsing would lose the key order. The answer has api_url,
    // logged_in, account, which is not alphabetical, so it would come out differently if it were
    // built as a plain nlohmann::json object.
    EXPECT_TRUE(r.json.starts_with(R"({"api_url":")" + a.service->base_url() + R"(","logged_in":true,"account":{)"))
        << r.json;
    EXPECT_EQ(parsed(r)["account"]["first_name"], "Erika");
}

// Follows one account from a failed sign-in through switching on the second factor to a sign-in
// that needs it. The account comes straight from the book, so no verification is needed before the
// first login.
TEST(AccountCommands, SignInWithAndWithoutSecondFactor) {
    AccountShell a;
    auto& book = a.service->book();
    book.add_account("max@example.test", "richtig-richtig");
    auto r = a.call("account_login", {{"email", "max@example.test"}, {"password", "falsch"}, {"totp", nullptr}});
    EXPECT_EQ(parsed(r)["code"], "credentials_invalid");
    EXPECT_EQ(a.store->token(), std::nullopt);

    // The answer is the account part of the service's reply alone; the token goes into the store.
    r = a.call("account_login", {{"email", "max@example.test"}, {"password", "richtig-richtig"}, {"totp", nullptr}});
    ASSERT_TRUE(r.resolved) << r;
    EXPECT_EQ(parsed(r)["email"], "max@example.test") << "the answer is the account record";
    ASSERT_TRUE(a.store->token());

    // Two-factor on: set up, confirm with a real code, sign out.
    r = a.call("account_mfa_setup", json::object());
    ASSERT_TRUE(r.resolved) << r;
    // Kept for the rest of the test: the code that confirms the setup and the one for the later
    // sign-in are both computed from it.
    const std::string secret = parsed(r)["secret_base32"];
    EXPECT_TRUE(parsed(r)["otpauth_url"].get<std::string>().starts_with("otpauth://totp/"));
    // A wrong code leaves the setup open, so the right one can follow without a new secret.
    r = a.call("account_mfa_enable", {{"code", "000000"}});
    EXPECT_EQ(parsed(r)["code"], "totp_invalid");
    // Computed right at the call, since such a code depends on the clock and is good for a short
    // while only.
    r = a.call("account_mfa_enable", {{"code", testsupport::totp_code(secret, std::chrono::system_clock::now())}});
    ASSERT_TRUE(r.resolved) << r;
    // Signing out is needed here so that the next sign-in starts without a token and has to pass
    // the second factor.
    ASSERT_EQ(a.call("account_logout", {{"everywhere", true}}).json, "null");
    EXPECT_EQ(a.store->token(), std::nullopt);

    r = a.call("account_login", {{"email", "max@example.test"}, {"password", "richtig-richtig"}, {"totp", nullptr}});
    EXPECT_EQ(parsed(r), (json{{"code", "mfa_required"}, {"message", "Zwei-Faktor-Code erforderlich"}}));
    // An empty code counts as none given: the answer is mfa_required, not the totp_invalid that a
    // wrong code got above. A client may therefore send its empty input field as it is.
    r = a.call("account_login", {{"email", "max@example.test"}, {"password", "richtig-richtig"}, {"totp", ""}});
    EXPECT_EQ(parsed(r)["code"], "mfa_required");
    EXPECT_EQ(a.store->token(), std::nullopt);
    r = a.call("account_login", {{"email", "max@example.test"},
                                 {"password", "richtig-richtig"},
                                 {"totp", testsupport::totp_code(secret, std::chrono::system_clock::now())}});
    ASSERT_TRUE(r.resolved) << r;
    EXPECT_EQ(parsed(r)["mfa_enabled"], true);
    EXPECT_TRUE(a.store->token());
}

// Signing in before any channel is confirmed gives an error of its own, different from wrong
// credentials, so a client can lead the user on to verification.
TEST(AccountCommands, AnUnverifiedAccountIsToldSo) {
    AccountShell a;
    auto r = a.call("account_register", {{"request",
                                          {{"email", "neu@example.test"}, {"password", "lang-genug-123"},
                                           {"accepted_terms", true}, {"phone", ""}}}});
    ASSERT_TRUE(r.resolved) << r;
    // A message that cannot be delivered, here for want of a phone number, does not fail the
    // registration; it is reported per channel.
    EXPECT_EQ(parsed(r)["delivery"]["phone"], "failed");
    r = a.call("account_login", {{"email", "neu@example.test"}, {"password", "lang-genug-123"}});
    EXPECT_EQ(parsed(r), (json{{"code", "not_verified"}, {"message", "Konto noch nicht bestätigt"}}));
    a.service->book().set_verification_available(false);
    // The request lacks a password and the accepted terms, yet the answer is about verification
    // being unavailable: the service reports that first.
    r = a.call("account_register", {{"request", {{"email", "x@example.test"}}}});
    EXPECT_EQ(parsed(r)["code"], "verification_unavailable");
}

// Feeds both commands forced replies, odd ones included, and checks answer and store together.
// Sign-in and verification treat a missing token differently, and the rows hold that difference
// fast.
TEST(AccountCommands, WhatSignInAndVerificationRepliesStore) {
    AccountShell a;
    struct Case {
        const char* what;
        const char* command;
        std::string reply;
        bool resolved;
        std::string answer;
        std::optional<std::string> token;
    };
    const json login = {{"email", "e"}, {"password", "p"}};
    const json verify = {{"email", "e"}, {"channel", "email"}, {"code", "1"}};
    // Sign-in insists on a token that is a string: 5, none at all or an empty body end in the
    // protocol error with nothing stored. It answers the account, or null if the reply has none.
    // Verification hands its reply through whole and stores session.token only if that is a
    // string, so {"token":1} still resolves but leaves the store empty.
    const std::vector<Case> cases = {
        {"login with account", "account_login", R"({"token":"a","account":{"id":1}})", true, R"({"id":1})", "a"},
        {"login without account", "account_login", R"({"token":"b"})", true, "null", "b"},
        {"login with a numeric token", "account_login", R"({"token":5,"account":{}})", false,
         R"({"code":"protocol","message":"Antwort ohne Token"})", std::nullopt},
        {"login without token", "account_login", R"({"account":{}})", false,
         R"({"code":"protocol","message":"Antwort ohne Token"})", std::nullopt},
        {"login with an empty body", "account_login", "", false,
         R"({"code":"protocol","message":"Antwort ohne Token"})", std::nullopt},
        {"verify with a session", "account_verify", R"({"session":{"token":"c"},"status":"active"})", true,
         R"({"session":{"token":"c"},"status":"active"})", "c"},
        {"verify without session", "account_verify", R"({"status":"pending"})", true, R"({"status":"pending"})",
         std::nullopt},
        {"verify with a numeric token", "account_verify", R"({"session":{"token":1}})", true,
         R"({"session":{"token":1}})", std::nullopt},
    };
    // The store is emptied before each row. Otherwise the "b" of the second row would still be
    // there in the third, which expects no token.
    for (const auto& c : cases) {
        (void)a.store->store_secret(identity::kAccountTokenSecret, std::nullopt);
        // Both paths get the row's reply, so the table need not say which one its command asks.
        a.service->force("/v1/auth/login", forced(c.reply));
        a.service->force("/v1/auth/verify", forced(c.reply));
        // The conversion to std::string makes this a comparison of text; two const char* would be
        // compared by address.
        const auto r = a.call(c.command, std::string(c.command) == "account_login" ? login : verify);
        EXPECT_EQ(r.resolved, c.resolved) << c.what;
        EXPECT_EQ(r.json, c.answer) << c.what;
        EXPECT_EQ(a.store->token(), c.token) << c.what;
    }
    // A token that cannot be stored fails the sign-in.
    a.store->fail_secret_writes = true;
    // The service has accepted the login by the time the write fails. The caller still gets an
    // error and not the account, so the shell does not look signed in without a token to show for
    // it.
    a.service->force("/v1/auth/login", forced(R"({"token":"d"})"));
    const auto r = a.call("account_login", login);
    EXPECT_EQ(r.json, R"({"code":"keystore","message":"Schlüsselspeicher-Zugriff fehlgeschlagen: Platte voll"})");
}

// Signing out is decided by the key store and not by the service: a failed request is swallowed, a
// failed delete is reported.
TEST(AccountCommands, SignOutAlwaysForgetsTheToken) {
    AccountShell a;
    // Without a token: nothing is sent.
    EXPECT_EQ(a.call("account_logout", {{"everywhere", false}}).json, "null");
    EXPECT_TRUE(a.take_requests().empty());

    // A refusal of the service does not keep the user signed in.
    a.store->put_token("t");
    a.service->force("/v1/auth/logout", forced(R"({"error":{"code":"boom","message":"kaputt"}})", 500));
    EXPECT_EQ(a.call("account_logout", {{"everywhere", false}}).json, "null");
    EXPECT_EQ(a.store->token(), std::nullopt);

    // Neither does a service that is gone.
    a.store->put_token("t");
    // The service stays stopped for the rest of the test, so this part has to come after those
    // that look at requests or need a reply.
    a.service->stop();
    EXPECT_EQ(a.call("account_logout", {{"everywhere", true}}).json, "null");
    EXPECT_EQ(a.store->token(), std::nullopt);

    a.store->put_token("t");
    // Now the request and the delete both fail. The network error stays silent as before, and the
    // caller learns of the key store alone.
    a.store->fail_secret_writes = true;
    const auto r = a.call("account_logout", {{"everywhere", true}});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(parsed(r)["code"], "keystore");
}

// Goes through the three kinds of answer: signed out, signed in, and an error when the state
// cannot be told. The parts share one store, so each builds on the token the previous one left.
TEST(AccountCommands, StatusBySignInState) {
    Settings unset;
    // Without an address the command still resolves, with api_url null, so a client can tell a
    // missing setup from a user who is merely signed out.
    AccountShell none(unset, /*with_api=*/false);
    EXPECT_EQ(none.call("account_status", json::object()).json,
              R"({"api_url":null,"logged_in":false,"account":null})");

    AccountShell a;
    // The one text expected for no token, an unknown token and an "unauthenticated" refusal: the
    // caller cannot tell the three apart.
    const std::string signed_out = R"({"api_url":")" + a.service->base_url() + R"(","logged_in":false,"account":null})";
    EXPECT_EQ(a.call("account_status", json::object()).json, signed_out);
    EXPECT_TRUE(a.take_requests().empty()) << "no token, no request";

    // A token the service does not know: signed out, and the 401 deleted it.
    a.store->put_token("stale");
    // Nothing is forced for /v1/me yet, so this is the service's own refusal of a token it did not
    // issue.
    EXPECT_EQ(a.call("account_status", json::object()).json, signed_out);
    EXPECT_EQ(a.store->token(), std::nullopt);

    // "unauthenticated" counts as signed out too, a 403 that says so included.
    a.store->put_token("t");
    a.service->force("/v1/me", forced(R"({"error":{"code":"unauthenticated","message":"x"}})", 403));
    EXPECT_EQ(a.call("account_status", json::object()).json, signed_out);
    // Two separate rules meet here: the error code decides whether the answer reads signed out,
    // the HTTP status whether the token is deleted. A 403 does the first without the second.
    EXPECT_EQ(a.store->token(), "t");

    // Signed in with an empty reply: signed in, no account.
    a.service->force("/v1/me", forced(""));
    // Uses the "t" that the 403 left in the store. Forcing the path again replaces the earlier
    // reply.
    EXPECT_EQ(a.call("account_status", json::object()).json,
              R"({"api_url":")" + a.service->base_url() + R"(","logged_in":true,"account":null})");

    // Other failures are failures, and the token stays.
    a.service->force("/v1/me", forced(R"({"error":{"code":"maintenance","message":"Wartung"}})", 503));
    EXPECT_EQ(a.call("account_status", json::object()).json, R"({"code":"maintenance","message":"Wartung"})");
    // Comes last, since nothing in the test starts the service again. The code "network" has to
    // come from the application, as no service is left to send one.
    a.service->stop();
    const auto r = a.call("account_status", json::object());
    EXPECT_EQ(parsed(r)["code"], "network");
    // Stands for both failures above: neither the 503 nor the lost connection may cost the user
    // the sign-in.
    EXPECT_EQ(a.store->token(), "t");
}

// The first half runs on the service's own data, the second on forced replies for what the account
// does not have, such as a device 7.
TEST(AccountCommands, DevicesAndDonationsPassTheServiceThrough) {
    AccountShell a;
    a.service->book().add_account("d@example.test", "passwort-passwort");
    // Takes a valid token straight from the book, which saves signing in through the command.
    a.store->put_token(a.service->book().issue_token("d@example.test"));
    EXPECT_EQ(a.call("account_devices", json::object()).json, "[]");
    EXPECT_EQ(a.call("account_donations", json::object()).json, "[]");
    // Must come before the second look at the donations: starting a checkout is what puts the
    // entry into the list that was empty above.
    auto r = a.call("account_donation_checkout", {{"amountCents", 500}, {"interval", "year"}});
    ASSERT_TRUE(r.resolved) << r;
    EXPECT_TRUE(parsed(r)["checkout_url"].get<std::string>().starts_with("https://"));
    r = a.call("account_donations", json::object());
    EXPECT_EQ(parsed(r)[0]["amount_cents"], 500);
    EXPECT_EQ(parsed(r)[0]["interval"], "year");
    // The application passes the negative amount on and the service refuses it, so limits on
    // amounts are the service's business.
    r = a.call("account_donation_checkout", {{"amountCents", -100}, {"interval", "month"}});
    EXPECT_EQ(parsed(r)["code"], "amount_invalid");
    r = a.call("account_donation_portal", json::object());
    EXPECT_TRUE(parsed(r)["portal_url"].is_string());
    a.service->book().set_donations_available(false);
    r = a.call("account_donation_checkout", {{"amountCents", 500}, {"interval", "month"}});
    EXPECT_EQ(parsed(r)["code"], "donations_unavailable");

    // Removing answers null whatever the reply held.
    a.service->force("/v1/devices/7", forced(R"({"removed":true,"left":[1,2]})"));
    EXPECT_EQ(a.call("account_device_remove", {{"deviceId", 7}}).json, "null");
    // No reply is forced for device 8, so the service's own not_found comes through.
    r = a.call("account_device_update", {{"deviceId", 8}, {"name", "x"}});
    EXPECT_EQ(parsed(r)["code"], "not_found");

    // A 401 on any of them signs out.
    a.service->force("/v1/devices", forced(R"({"error":{"code":"token_invalid","message":"abgelaufen"}})", 401));
    r = a.call("account_devices", json::object());
    EXPECT_EQ(r.json, R"({"code":"token_invalid","message":"abgelaufen"})");
    EXPECT_EQ(a.store->token(), std::nullopt);
    // The reply forced for /v1/devices still stands and would give token_invalid again. The
    // different code shows that without a token the application answers by itself and does not
    // ask.
    r = a.call("account_devices", json::object());
    EXPECT_EQ(r.json, R"({"code":"unauthenticated","message":"Nicht angemeldet."})");
}

TEST(AccountCommands, OpenUrlHandsOnlyHttpsAddressesToTheBrowser) {
    testing::ShellBed bed;  // no application state: the command needs none
    struct Case {
        std::string url;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"https://", true},
        {"https://checkout.example/s/abc?x=1", true},
        {"https://example.org/mit leerzeichen", true},
        {"https://example.org/caf\xC3\xA9", true},
        {"https://" + std::string(2040, 'p'), true},
        {"https://" + std::string(2041, 'p'), false},
        {"http://example.org", false},
        {"HTTPS://example.org", false},
        {"https://example.org/\ttab", false},
        {"https://example.org/\nzeile", false},
        {"https://example.org/\"", false},
        {"https://example.org/\xC2\x85", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const auto r = bed.dispatch("open_url", json{{"url", c.url}}.dump());
        if (c.opened) {
            // The address is cut to 40 bytes in the failure text, or the long rows would flood the
            // output.
            EXPECT_EQ(r.json, "null") << c.url.substr(0, 40);
            expected.push_back(c.url);
        } else {
            EXPECT_EQ(r.json, R"({"code":"url_invalid","message":"Nur https-Adressen werden geöffnet."})")
                << c.url.substr(0, 40);
        }
    }
    // One comparison for the whole table: the accepted addresses arrived unchanged and in order,
    // and no refused one is among them.
    EXPECT_EQ(bed.shell->opened_urls(), expected);
}

// Separates the two ways to fail: open_failed carries the handler's own reason, url_invalid comes
// from the check before it.
TEST(AccountCommands, OpenUrlReportsAUrlHandlerThatRefuses) {
    testing::ShellBed bed;
    // Stays in force for both calls below, so the second would answer open_failed if its address
    // got as far as the handler.
    bed.shell->fail_open_url("kein Browser");
    const auto r = bed.dispatch("open_url", json{{"url", "https://pay.example/c/1"}}.dump());
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.json,
              R"({"code":"open_failed","message":"Browser konnte nicht geöffnet werden: kein Browser"})");
    // A refused address never reaches the handler, whatever it would say.
    EXPECT_EQ(bed.dispatch("open_url", json{{"url", "http://pay.example/"}}.dump()).json,
              R"({"code":"url_invalid","message":"Nur https-Adressen werden geöffnet."})");
}

// The list joins two sources, the STUN address from the settings first and the TURN entry of the
// account after it. The command resolves in each row: a source that is missing, malformed or
// failing only makes the list shorter, down to "[]".
TEST(AccountCommands, IceServersFromTheSettingsAndTheAccount) {
    struct Case {
        const char* what;
        std::optional<std::string> stun;
        bool token;
        bool api;
        std::optional<ForcedReply> turn;  // none: the service's own answer
        std::string answer;               // "TURN" stands for the service's own entry
        bool request_made;
        bool token_after;
    };
    // The setting needs a scheme; blanks around it do not matter for that check, yet it is handed
    // out as stored. In the reply, urls must be an array. Entries that are no strings or no usable
    // address are dropped one by one, so [1,"turn:a",null,"turns:b"] leaves two, and the unknown
    // "x" is not passed on. If no url is left, the whole entry goes. A TURN entry with a numeric
    // username goes too, while a STUN one needs no credentials.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, false, true, std::nullopt, "[]", false, false},
        {"blank setting", "  \t", false, true, std::nullopt, "[]", false, false},
        {"setting kept as stored", " stun:stun.example.org:3478 ", false, true, std::nullopt,
         R"([{"urls":[" stun:stun.example.org:3478 "]}])", false, false},
        {"setting without a scheme", "stun.example.org:3478", false, true, std::nullopt, "[]", false, false},
        {"token, no account address", "stun:s", true, false, std::nullopt, R"([{"urls":["stun:s"]}])", false,
         true},
        {"signed in", "stun:s", true, true, std::nullopt, "TURN", true, true},
        {"urls a single string", std::nullopt, true, true,
         forced(R"({"urls":"turn:t","username":"u","credential":"c"})"), "[]", true, true},
        {"mixed urls", std::nullopt, true, true,
         forced(R"({"urls":[1,"turn:a",null,"turns:b"],"username":"u","credential":"c","x":1})"),
         R"([{"urls":["turn:a","turns:b"],"username":"u","credential":"c"}])", true, true},
        {"one bad url keeps the others", std::nullopt, true, true,
         forced(
             R"({"urls":["turn:a:3478","turn:a:3478?transport=sctp","turns:b:5349"],"username":"u","credential":"c"})"),
         R"([{"urls":["turn:a:3478","turns:b:5349"],"username":"u","credential":"c"}])", true, true},
        {"every url bad", "stun:s", true, true,
         forced(R"({"urls":["http://a","turn:"],"username":"u","credential":"c"})"),
         R"([{"urls":["stun:s"]}])", true, true},
        {"empty urls", "stun:s", true, true, forced(R"({"urls":[],"username":"u","credential":"c"})"),
         R"([{"urls":["stun:s"]}])", true, true},
        {"no string among the urls", std::nullopt, true, true,
         forced(R"({"urls":[1,2],"username":"u","credential":"c"})"), "[]", true, true},
        {"numeric username", std::nullopt, true, true,
         forced(R"({"urls":["turn:t"],"username":5,"credential":"c"})"), "[]", true, true},
        {"stun urls need no credentials", std::nullopt, true, true, forced(R"({"urls":["stun:t"]})"),
         R"([{"urls":["stun:t"]}])", true, true},
        {"401", "stun:s", true, true, forced(R"({"error":{"code":"token_invalid","message":"x"}})", 401),
         R"([{"urls":["stun:s"]}])", true, false},
        {"500", std::nullopt, true, true, forced("", 500), "[]", true, true},
        {"empty body", std::nullopt, true, true, forced(""), "[]", true, true},
        {"not JSON", std::nullopt, true, true, forced("turn:t"), "[]", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.stun_server = c.stun;
        // A new shell and service for each row, so no token, forced reply or request is carried
        // over from the row before.
        AccountShell a(s, c.api);
        std::string token;
        if (c.token) {
            // A real account and token, because the row without a forced reply needs the service
            // to accept the request and answer with its own entry.
            a.service->book().add_account("i@example.test", "passwort-passwort");
            token = a.service->book().issue_token("i@example.test");
            a.store->put_token(token);
        }
        if (c.turn) a.service->force("/v1/turn", *c.turn);
        const auto r = a.call("call_ice_servers", json::object());
        ASSERT_TRUE(r.resolved) << r;
        // The row fixes no value for username and credential, so it checks the shape instead: two
        // entries, the one from the settings first.
        if (c.answer == "TURN") {
            const auto list = parsed(r);
            ASSERT_EQ(list.size(), 2u) << r;
            EXPECT_EQ(list[0], (json{{"urls", {"stun:s"}}}));
            // Searched in the text and not in the parsed list, because this also fixes the order
            // of the keys: urls comes before username, which parsing into json would sort away.
            EXPECT_TRUE(r.json.find(R"({"urls":["turn:127.0.0.1:3478?transport=udp","turns:127.0.0.1:5349"],)"
                                    R"("username":")") != std::string::npos)
                << r;
            EXPECT_TRUE(list[1]["credential"].is_string());
        } else {
            EXPECT_EQ(r.json, c.answer);
        }
        // Without a token or an account address nothing is asked. Where something is asked, it is
        // once: a 500 or an unreadable body does not lead to a second try.
        EXPECT_EQ(a.service->requests().size(), c.request_made ? 1u : 0u);
        // Only the 401 row loses its token; a 500 or a useless reply leaves the user signed in.
        EXPECT_EQ(a.store->token().has_value(), c.token_after);
    }
}

}  // namespace
}  // namespace kestavon::desktop
