/*
 * Answers the HTTP requests of an account service from memory: registration, verification, login,
 * two-factor setup, devices, donations and TURN credentials. handle takes the lock and dispatch
 * picks the route; routes that need a session go through authed, which resolves the bearer token
 * to an account before it runs the route's lambda. A session is an entry from token to email, and
 * accounts are keyed by that email. The helpers at the end read or change the same state from
 * outside under the same lock, while the methods behind dispatch expect it to be held already.
 */
#include "support/account/account_book.h"

#include <sodium.h>

#include <chrono>
#include <ctime>

#include "runtime/hex.h"
#include "support/account/totp.h"

namespace kestavon::testsupport {
namespace {

using nlohmann::json;

HttpReply json_reply(int status, const json& value) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    r.body = value.dump();
    return r;
}

// The body is nested as {"error": {"code": ..., "message": ...}}; the code is the fixed
// identifier, the message the German text.
HttpReply error_reply(int status, const std::string& code, const std::string& message) {
    return json_reply(status, json{{"error", {{"code", code}, {"message", message}}}});
}

// Does not go through json_reply because a 204 reply carries neither a body nor a content type.
HttpReply no_content() {
    HttpReply r;
    r.status = 204;
    return r;
}

// Each byte becomes two characters, so random_hex(24) yields 48.
std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    randombytes_buf(b.data(), b.size());
    return rt::hex_lower(std::span<const std::uint8_t>(b));
}

std::string random_uuid() {
    std::uint8_t b[16];
    randombytes_buf(b, sizeof b);
    // The top four bits become the version, 4, and below the top two bits of byte 8 become the
    // variant, binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF. The other 122 bits stay
    // random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string hex = rt::hex_lower(std::span<const std::uint8_t>(b, 16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Draws from 100000 to 999999, so the text has six characters without padding and never starts
// with a zero.
std::string six_digits() { return std::to_string(100000 + randombytes_uniform(900000)); }

// UTC in ISO 8601 form, 20 characters plus the terminator, which fits the buffer. gmtime_r writes
// into the local tm instead of the static one that gmtime shares between threads.
std::string now_text() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives null for a missing field, a field of another type and a body that is no object, so callers
// test one pointer for all three. The pointer leads into body and is valid only as long as body
// lives unchanged.
const std::string* text(const json& body, const char* name) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A code of this step or the one before or after.
bool totp_matches(const std::string& secret, const std::string& code) {
    // Read once, so that the three codes tried are exactly 30 seconds apart even if the clock
    // moves on during the loop.
    const auto now = std::chrono::system_clock::now();
    for (const auto shift : {-30, 0, 30}) {
        if (totp_code(secret, now + std::chrono::seconds(shift)) == code) return true;
    }
    return false;
}

// Accepts decimal digits only, with no sign or space. The largest 64-bit value,
// 18446744073709551615, has 20 digits, hence the length limit.
std::optional<std::uint64_t> device_id_of(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a final 5 still passes, because (UINT64_MAX - 5) / 10 equals v; for
        // a final 6 the quotient is one smaller and the id is refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// Writes the lowest byte first whatever the machine's own byte order, as the signed claim message
// needs: 0x0102 gives 02 01 and six zeros.
void put_le64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Derived on each call and not stored, so it cannot disagree with the flags. An account without a
// phone number needs only its email verified.
std::string AccountBook::Account::status() const {
    return email_verified && (phone.empty() || phone_verified) ? "active" : "pending_verification";
}

// The lock is held for the whole request, so each request sees and changes the state as one step.
// The on_note callback therefore also runs with the lock held.
HttpReply AccountBook::handle(const std::string& method, const std::string& path, const HttpRequest& request) {
    std::lock_guard lock(m_);
    return dispatch(method, path, request);
}

HttpReply AccountBook::dispatch(const std::string& method, const std::string& path, const HttpRequest& request) {
    json body;
    if (!request.body.empty()) {
        // The last argument turns exceptions off, so bad input comes back as a discarded value. An
        // empty request body skips this and leaves body null, which the routes treat like missing
        // fields.
        body = json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return error_reply(400, "bad_request", "Kein gültiges JSON");
    }
    const auto route = method + " " + path;
    if (route == "POST /v1/auth/register") return reg(body);
    if (route == "POST /v1/auth/verify") return verify(body);
    if (route == "POST /v1/auth/resend") return resend(body);
    if (route == "POST /v1/auth/login") return login(body);
    if (route == "POST /v1/auth/logout") {
        return authed(request, [this](Account&, const std::string& token) {
            // token is authed's own copy and not the map's key, so it stays valid through the
            // erase.
            tokens_.erase(token);
            return no_content();
        });
    }
    if (route == "POST /v1/auth/logout-all") {
        return authed(request, [this](Account& a, const std::string&) {
            // Ends all sessions of the account, including the one that made this request.
            std::erase_if(tokens_, [&](const auto& t) { return t.second == a.email; });
            return no_content();
        });
    }
    if (route == "GET /v1/me") {
        return authed(request, [this](Account& a, const std::string&) { return json_reply(200, record(a)); });
    }
    if (route == "POST /v1/me/mfa/setup") {
        return authed(request, [](Account& a, const std::string&) {
            std::vector<std::uint8_t> secret(20);
            randombytes_buf(secret.data(), secret.size());
            // The new secret only waits here; login keeps using mfa_secret until a code made from
            // the pending one has been confirmed by the enable route. 20 bytes give 32 base32
            // characters, with no remainder to pad. Calling setup again replaces the pending
            // secret.
            a.mfa_pending = base32_encode(secret);
            return json_reply(200, {{"secret_base32", *a.mfa_pending},
                                    {"otpauth_url", "otpauth://totp/KESTAVON:" + a.email + "?secret=" +
                                                        *a.mfa_pending + "&issuer=KESTAVON"}});
        });
    }
    if (route == "POST /v1/me/mfa/enable" || route == "POST /v1/me/mfa/disable") {
        const bool enable = route.ends_with("enable");
        return authed(request, [&](Account& a, const std::string&) {
            const std::string* code = text(body, "code");
            // Enabling is proved with the waiting secret, disabling with the active one. Without
            // such a secret the answer is the same as for a wrong code.
            const auto& secret = enable ? a.mfa_pending : a.mfa_secret;
            if (!code || !secret || !totp_matches(*secret, *code)) {
                return error_reply(400, "totp_invalid", "Code ungültig");
            }
            // Moves the secret over and empties the pending slot in one step, so the same setup
            // cannot be enabled twice.
            if (enable) a.mfa_secret = std::exchange(a.mfa_pending, std::nullopt);
            else a.mfa_secret.reset();
            return json_reply(200, {{"mfa_enabled", enable}});
        });
    }
    if (route == "GET /v1/devices") {
        return authed(request, [](Account& a, const std::string&) {
            json list = json::array();
            for (const auto& [id, d] : a.devices) {
                list.push_back({{"device_id", d.id},
                                {"name", d.name},
                                {"os", d.os},
                                {"unattended_enabled", d.unattended},
                                {"last_seen_at", d.last_seen_at}});
            }
            return json_reply(200, list);
        });
    }
    if (route == "POST /v1/devices/claim") {
        return authed(request, [&](Account& a, const std::string&) { return claim(a, body); });
    }
    if (path.starts_with("/v1/devices/") && (method == "PATCH" || method == "DELETE")) {
        // 12 is the length of "/v1/devices/". An id that is no number is answered with 404 before
        // the session is looked at.
        const auto id = device_id_of(std::string_view(path).substr(12));
        if (!id) return error_reply(404, "not_found", "Gerät nicht gefunden");
        return authed(request, [&](Account& a, const std::string&) {
            // The lambda captures id and body by reference, which works because authed calls it
            // before returning.
            if (method == "PATCH") return update_device(a, *id, body);
            if (a.devices.erase(*id) == 0) return error_reply(404, "not_found", "Gerät nicht gefunden");
            return json_reply(200, {{"removed", true}});
        });
    }
    if (route == "GET /v1/me/donations") {
        return authed(request, [](Account& a, const std::string&) { return json_reply(200, json(a.donations)); });
    }
    if (route == "POST /v1/donations/checkout") {
        return authed(request, [&](Account& a, const std::string&) {
            if (!donations_available_) {
                return error_reply(503, "donations_unavailable", "Spenden sind derzeit nicht möglich");
            }
            const auto amount = body.is_object() ? body.find("amount_cents") : body.end();
            const std::string* interval = text(body, "interval");
            // The order matters: amount is dereferenced only after the body is known to be an
            // object and the field to exist. 100 cents is the smallest amount accepted, so 99 is
            // refused.
            if (!body.is_object() || amount == body.end() || !amount->is_number_integer() ||
                amount->get<std::int64_t>() < 100 || !interval || (*interval != "month" && *interval != "year")) {
                return error_reply(400, "amount_invalid", "Betrag oder Intervall ungültig");
            }
            a.donations.push_back({{"status", "active"},
                                   {"amount_cents", amount->get<std::int64_t>()},
                                   {"interval", *interval},
                                   {"started_at", now_text()}});
            return json_reply(200, {{"checkout_url", "https://pay.kestavon.test/checkout/" +
                                                         std::to_string(next_checkout_++)}});
        });
    }
    if (route == "POST /v1/me/donations/portal") {
        return authed(request, [&](Account& a, const std::string&) {
            if (!donations_available_) {
                return error_reply(503, "donations_unavailable", "Spenden sind derzeit nicht möglich");
            }
            return json_reply(200, {{"portal_url", "https://pay.kestavon.test/portal/" + a.id}});
        });
    }
    if (route == "GET /v1/turn") {
        return authed(request, [](Account& a, const std::string&) {
            // The username starts with the Unix time one day ahead, 86400 seconds, matching the
            // ttl in the reply.
            const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 86400;
            return json_reply(200, {{"urls", {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}},
                                    {"username", std::to_string(expires) + ":" + a.id},
                                    {"credential", random_hex(16)},
                                    {"ttl", 86400}});
        });
    }
    return error_reply(404, "not_found", "Unbekannter Pfad");
}

// A request without the header gets "unauthenticated"; a wrong scheme, an unknown token and a
// token whose account does not exist all get "token_invalid". f runs at most once, with a
// reference to the stored account, so its changes persist.
HttpReply AccountBook::authed(const HttpRequest& request,
                              const std::function<HttpReply(Account&, const std::string&)>& f) {
    const auto header = request.header("Authorization");
    if (!header) return error_reply(401, "unauthenticated", "Nicht angemeldet");
    constexpr std::string_view kBearer = "Bearer ";
    if (!header->starts_with(kBearer)) return error_reply(401, "token_invalid", "Sitzung abgelaufen");
    const std::string token = header->substr(kBearer.size());
    const auto it = tokens_.find(token);
    if (it == tokens_.end()) return error_reply(401, "token_invalid", "Sitzung abgelaufen");
    Account* account = find(it->second);
    if (!account) return error_reply(401, "token_invalid", "Sitzung abgelaufen");
    return f(*account, token);
}

// The checks run in a fixed order and the first failure decides the reply. Nothing is stored until
// all have passed, so a refused registration leaves no trace.
HttpReply AccountBook::reg(const json& body) {
    if (!verification_available_) {
        return error_reply(503, "verification_unavailable", "Bestätigung derzeit nicht möglich");
    }
    const std::string* email = text(body, "email");
    const std::string* password = text(body, "password");
    const auto terms = body.is_object() ? body.find("accepted_terms") : body.end();
    if (!email || email->find('@') == std::string::npos) {
        return error_reply(400, "email_invalid", "E-Mail-Adresse ungültig");
    }
    if (!password || password->size() < 12) return error_reply(400, "password_weak", "Passwort zu kurz");
    // Compares with the JSON value true, so a string "true" or a number 1 does not count as
    // consent.
    if (terms == body.end() || *terms != true) return error_reply(400, "terms_required", "Nutzungsbedingungen fehlen");
    if (accounts_.contains(*email)) return error_reply(409, "email_taken", "E-Mail-Adresse schon registriert");
    Account a;
    a.id = random_uuid();
    a.email = *email;
    a.password = *password;
    // These fields are optional: one that is missing or no string keeps the default of a new
    // Account. Pairing each member with its JSON name keeps that rule in one place.
    for (auto [field, name] : {std::pair{&a.first_name, "first_name"}, std::pair{&a.last_name, "last_name"},
                               std::pair{&a.kind, "kind"}, std::pair{&a.phone, "phone"}}) {
        if (const std::string* v = text(body, name)) *field = *v;
    }
    if (const auto c = body.find("company"); c != body.end() && c->is_object()) a.company = *c;
    // a.email is still intact when it is used as the key, because std::move is only a cast and the
    // move itself happens in the assignment. From here on stored must be used in place of a.
    auto& stored = accounts_[a.email] = std::move(a);
    new_code(stored, "email");
    const bool has_phone = !stored.phone.empty();
    if (has_phone) new_code(stored, "phone");
    return json_reply(201, {{"delivery", {{"email", "sent"}, {"phone", has_phone ? "sent" : "failed"}}}});
}

// An unknown address, a missing field, a channel without a code and a wrong code all get the same
// reply.
HttpReply AccountBook::verify(const json& body) {
    const std::string* email = text(body, "email");
    const std::string* channel = text(body, "channel");
    const std::string* code = text(body, "code");
    Account* a = email ? find(*email) : nullptr;
    if (!a || !channel || !code) return error_reply(400, "code_invalid", "Code ungültig");
    const auto it = a->codes.find(*channel);
    if (it == a->codes.end() || it->second != *code) return error_reply(400, "code_invalid", "Code ungültig");
    // A code works once. A wrong attempt returns earlier and leaves it in place.
    a->codes.erase(it);
    (*channel == "email" ? a->email_verified : a->phone_verified) = true;
    json reply = {{"email_verified", a->email_verified},
                  {"phone_verified", a->phone_verified},
                  {"status", a->status()}};
    // The session comes with the verification that completes the account. With a phone number
    // given, verifying the email alone still leaves the status at "pending_verification" and the
    // reply without a token.
    if (a->status() == "active") reply["session"] = {{"token", new_token(a->email)}};
    return json_reply(200, reply);
}

// Limiting the channel to these two names matters to verify, which takes every channel other than
// "email" for the phone. The new code replaces the old one.
HttpReply AccountBook::resend(const json& body) {
    const std::string* email = text(body, "email");
    const std::string* channel = text(body, "channel");
    Account* a = email ? find(*email) : nullptr;
    if (!a || !channel || (*channel != "email" && *channel != "phone")) {
        return error_reply(400, "bad_request", "Unbekannte Adresse oder unbekannter Kanal");
    }
    new_code(*a, *channel);
    return json_reply(200, {{"delivery", "sent"}});
}

// The password is checked before the verification status and the second factor, so those two are
// only revealed to someone who knows it. An unknown address and a wrong password share one reply.
HttpReply AccountBook::login(const json& body) {
    const std::string* email = text(body, "email");
    const std::string* password = text(body, "password");
    Account* a = email ? find(*email) : nullptr;
    if (!a || !password || *password != a->password) {
        return error_reply(401, "credentials_invalid", "E-Mail-Adresse oder Passwort falsch");
    }
    if (a->status() != "active") return error_reply(403, "not_verified", "Konto noch nicht bestätigt");
    if (a->mfa_secret) {
        const std::string* totp = text(body, "totp");
        // An absent or empty code gets its own error, which lets a client tell "ask for the code"
        // from "the code was wrong".
        if (!totp || totp->empty()) return error_reply(401, "mfa_required", "Zwei-Faktor-Code erforderlich");
        if (!totp_matches(*a->mfa_secret, *totp)) return error_reply(401, "totp_invalid", "Code ungültig");
    }
    return json_reply(200, {{"token", new_token(a->email)}, {"account", record(*a)}});
}

// Ties a device to the account once the device has signed the claim with its own key. Format, age,
// signature and ownership are checked in that order, and the account changes only after all of
// them.
HttpReply AccountBook::claim(Account& a, const json& body) {
    const auto invalid = [] { return error_reply(400, "claim_invalid", "Ungültige Geräteanmeldung"); };
    if (!body.is_object()) return invalid();
    for (const char* name : {"core_version", "name", "os", "os_version", "public_key_hex", "signature_hex"}) {
        if (!text(body, name)) return invalid();
    }
    const auto id = body.find("device_id");
    const auto at = body.find("signed_at_ms");
    // The parser stores non-negative integers as unsigned, so a negative or fractional device_id
    // fails here. The time may be of either integer kind.
    if (id == body.end() || !id->is_number_unsigned() || at == body.end() || !at->is_number_integer()) {
        return invalid();
    }
    const auto key = rt::array_from_hex<32>(*text(body, "public_key_hex"));
    // Each length is fixed by its template argument: 32 bytes for an Ed25519 public key, 64 for
    // the signature and 16 for the account's UUID.
    const auto signature = rt::array_from_hex<64>(*text(body, "signature_hex"));
    // Removes the four dashes of the UUID from back to front. Going forwards, each erase would
    // shift the later positions by one.
    const auto account_bytes = rt::array_from_hex<16>(
        std::string(a.id).erase(23, 1).erase(18, 1).erase(13, 1).erase(8, 1));
    if (!key || !signature || !account_bytes) return invalid();
    const std::int64_t signed_at = at->get<std::int64_t>();
    // 600'000 ms either way, so a device clock that runs ahead is tolerated as much as one that
    // lags.
    if (std::llabs(now_ms() - signed_at) > 10 * 60 * 1000) {
        return error_reply(400, "claim_expired", "Geräteanmeldung abgelaufen");
    }
    // The signed bytes are the context from 0, the account id at 17, the device id at 33 and the
    // time at 41, each number taking 8 bytes: 17 + 16 + 8 + 8 = 49. The device has to sign exactly
    // this layout, so any change here breaks verification.
    std::uint8_t message[49];
    std::copy(kServiceClaimContext.begin(), kServiceClaimContext.end(), message);
    std::copy(account_bytes->begin(), account_bytes->end(), message + 17);
    put_le64(message + 33, id->get<std::uint64_t>());
    put_le64(message + 41, static_cast<std::uint64_t>(signed_at));
    if (crypto_sign_verify_detached(signature->data(), message, sizeof message, key->data()) != 0) {
        return error_reply(400, "signature_invalid", "Signatur ungültig");
    }
    const std::uint64_t device_id = id->get<std::uint64_t>();
    // Keeps a device in at most one account. The claimant's own entry is left out, so claiming
    // again is allowed.
    for (const auto& [email, other] : accounts_) {
        if (email != a.email && other.devices.contains(device_id)) {
            return error_reply(409, "device_taken", "Gerät gehört zu einem anderen Konto");
        }
    }
    // Creates the entry or reuses the existing one. A repeated claim refreshes name, system, key
    // and time but leaves the unattended setting as it was.
    Device& d = a.devices[device_id];
    d.id = device_id;
    d.name = *text(body, "name");
    d.os = *text(body, "os");
    d.public_key_hex = *text(body, "public_key_hex");
    d.last_seen_at = now_text();
    if (on_note) on_note("claimed " + a.email + " " + std::to_string(device_id));
    return json_reply(201, {{"device", {{"device_id", d.id}, {"name", d.name}, {"os", d.os}}}});
}

HttpReply AccountBook::update_device(Account& a, std::uint64_t id, const json& body) {
    const auto it = a.devices.find(id);
    if (it == a.devices.end()) return error_reply(404, "not_found", "Gerät nicht gefunden");
    // Both keys must be present, and null means "leave unchanged": a null name with
    // unattended_enabled true changes only the flag. The check also protects the lookups below,
    // since operator[] on a const object requires the key to exist.
    if (!body.is_object() || !body.contains("name") || !body.contains("unattended_enabled")) {
        return error_reply(400, "bad_request", "name und unattended_enabled fehlen");
    }
    const auto& name = body["name"];
    const auto& unattended = body["unattended_enabled"];
    // Both types are checked before either value is written, so a refused request changes nothing.
    if ((!name.is_null() && !name.is_string()) || (!unattended.is_null() && !unattended.is_boolean())) {
        return error_reply(400, "bad_request", "Falscher Typ");
    }
    if (name.is_string()) it->second.name = name.get<std::string>();
    if (unattended.is_boolean()) it->second.unattended = unattended.get<bool>();
    return json_reply(200, {{"device_id", id}, {"name", it->second.name},
                            {"unattended_enabled", it->second.unattended}});
}

// Holds one code per channel, so a new one makes the previous one useless. The note passes the
// code on to whoever listens through on_note.
std::string AccountBook::new_code(Account& a, const std::string& channel) {
    auto code = six_digits();
    a.codes[channel] = code;
    if (on_note) on_note("code " + a.email + " " + channel + " " + code);
    return code;
}

// Stores the email and not a pointer to the account, so a token stays usable when add_account
// replaces the account of that address.
std::string AccountBook::new_token(const std::string& email) {
    auto token = random_hex(24);
    tokens_[token] = email;
    return token;
}

// The account as clients see it, without password, codes or secrets. An empty phone number becomes
// null, and "organization" appears only when a company object was registered.
json AccountBook::record(const Account& a) const {
    json r = {{"id", a.id},
              {"first_name", a.first_name},
              {"last_name", a.last_name},
              {"kind", a.kind},
              {"status", a.status()},
              {"email", a.email},
              {"phone", a.phone.empty() ? json(nullptr) : json(a.phone)},
              {"mfa_enabled", a.mfa_secret.has_value()}};
    if (a.company.is_object()) r["organization"] = {{"name", a.company.value("name", "")}, {"role", "owner"}};
    return r;
}

// Takes no lock, as its callers already run under handle's. The pointer leads to the stored
// account, so changes through it persist.
AccountBook::Account* AccountBook::find(const std::string& email) {
    const auto it = accounts_.find(email);
    return it == accounts_.end() ? nullptr : &it->second;
}

// Skips registration and its checks: the account has no phone and a verified email, so it is
// active at once and can log in. An existing account with this email is replaced and gets a new
// id.
std::string AccountBook::add_account(const std::string& email, const std::string& password) {
    std::lock_guard lock(m_);
    Account a;
    a.id = random_uuid();
    a.email = email;
    a.password = password;
    a.first_name = "Erika";
    a.last_name = "Muster";
    a.kind = "private";
    a.email_verified = true;
    // Copied first, because the move below may leave a.id empty.
    const std::string id = a.id;
    accounts_[email] = std::move(a);
    return id;
}

// Does not check that the account exists. For an unknown email token_valid still says true, while
// authed answers "token_invalid".
std::string AccountBook::issue_token(const std::string& email) {
    std::lock_guard lock(m_);
    return new_token(email);
}

bool AccountBook::token_valid(const std::string& token) const {
    std::lock_guard lock(m_);
    return tokens_.contains(token);
}

std::optional<std::string> AccountBook::code_for(const std::string& email, const std::string& channel) const {
    std::lock_guard lock(m_);
    const auto a = accounts_.find(email);
    if (a == accounts_.end()) return std::nullopt;
    const auto c = a->second.codes.find(channel);
    if (c == a->second.codes.end()) return std::nullopt;
    return c->second;
}

// Prefers the active secret and falls back to the pending one, so a code can be computed before
// enabling as well as after. During a second setup it still gives the active one.
std::optional<std::string> AccountBook::mfa_secret(const std::string& email) const {
    std::lock_guard lock(m_);
    const auto a = accounts_.find(email);
    if (a == accounts_.end()) return std::nullopt;
    return a->second.mfa_secret ? a->second.mfa_secret : a->second.mfa_pending;
}

std::optional<std::string> AccountBook::account_id(const std::string& email) const {
    std::lock_guard lock(m_);
    const auto a = accounts_.find(email);
    if (a == accounts_.end()) return std::nullopt;
    return a->second.id;
}

// Gives an empty array both for an unknown account and for one without devices. Unlike the devices
// route it includes the public key and leaves out the last-seen time.
json AccountBook::devices_of(const std::string& email) const {
    std::lock_guard lock(m_);
    json list = json::array();
    const auto a = accounts_.find(email);
    if (a == accounts_.end()) return list;
    for (const auto& [id, d] : a->second.devices) {
        list.push_back({{"device_id", d.id}, {"name", d.name}, {"os", d.os}, {"unattended_enabled", d.unattended},
                        {"public_key_hex", d.public_key_hex}});
    }
    return list;
}

// While off, registration answers 503 before it looks at the body; verify and resend do not
// consult it.
void AccountBook::set_verification_available(bool on) {
    std::lock_guard lock(m_);
    verification_available_ = on;
}

// While off, checkout and portal answer 503 to a signed-in caller, but the list of donations stays
// readable.
void AccountBook::set_donations_available(bool on) {
    std::lock_guard lock(m_);
    donations_available_ = on;
}

}  // namespace kestavon::testsupport
