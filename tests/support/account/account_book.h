#pragma once
// What the test account service knows and how it answers each endpoint:
// accounts with their verification codes and second factor, bearer tokens,
// the accounts' devices (a claim's signature is checked against the claim
// message), donations and TURN credentials, all in memory. Thread-safe.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/account/http_wire.h"

namespace kestavon::testsupport {

// The claim message's first 17 bytes; the desktop client uses the same.
inline constexpr std::string_view kServiceClaimContext = "KESTAVON-CLAIM-v1";

class AccountBook {
public:
    // Called with a line for each code "sent" ("code <email> <channel> <code>")
    // and each device claimed ("claimed <email> <device ID>").
    std::function<void(const std::string&)> on_note;

    // The reply to one request; `path` without the query.
    HttpReply handle(const std::string& method, const std::string& path, const HttpRequest& request);

    // --- steering for tests and the hand-run program ---
    // A verified, active account; returns its id.
    std::string add_account(const std::string& email, const std::string& password);
    // A fresh token for the account.
    std::string issue_token(const std::string& email);
    bool token_valid(const std::string& token) const;
    std::optional<std::string> code_for(const std::string& email, const std::string& channel) const;
    std::optional<std::string> mfa_secret(const std::string& email) const;
    std::optional<std::string> account_id(const std::string& email) const;
    nlohmann::json devices_of(const std::string& email) const;
    void set_verification_available(bool on);
    void set_donations_available(bool on);

private:
    struct Device {
        std::uint64_t id = 0;
        std::string name;
        std::string os;
        bool unattended = false;
        std::string last_seen_at;
        std::string public_key_hex;
    };
    struct Account {
        std::string id;
        std::string email, password, first_name, last_name, kind, phone;
        nlohmann::json company;  // null for private accounts
        bool email_verified = false, phone_verified = false;
        std::map<std::string, std::string> codes;  // channel → code
        std::optional<std::string> mfa_secret, mfa_pending;
        std::map<std::uint64_t, Device> devices;
        std::vector<nlohmann::json> donations;
        std::string status() const;
    };

    HttpReply dispatch(const std::string& method, const std::string& path, const HttpRequest& request);
    HttpReply authed(const HttpRequest& request, const std::function<HttpReply(Account&, const std::string&)>& f);
    HttpReply reg(const nlohmann::json& body);
    HttpReply verify(const nlohmann::json& body);
    HttpReply resend(const nlohmann::json& body);
    HttpReply login(const nlohmann::json& body);
    HttpReply claim(Account& account, const nlohmann::json& body);
    HttpReply update_device(Account& account, std::uint64_t id, const nlohmann::json& body);
    std::string new_code(Account& account, const std::string& channel);
    std::string new_token(const std::string& email);
    nlohmann::json record(const Account& account) const;
    Account* find(const std::string& email);

    mutable std::mutex m_;
    std::map<std::string, Account> accounts_;   // by e-mail address
    std::map<std::string, std::string> tokens_;  // token → e-mail address
    bool verification_available_ = true;
    bool donations_available_ = true;
    std::uint64_t next_checkout_ = 1;
};

}  // namespace kestavon::testsupport
