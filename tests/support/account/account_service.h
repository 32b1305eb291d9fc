#pragma once
// The test account service: the account service's HTTP interface on
// loopback, plain or over TLS with a test certificate, answering from an
// in-memory AccountBook. It records every request as it arrived (method,
// target, headers in order, raw body) and can be told to answer a path with
// a forced reply instead: any status and body, a Content-Type with another
// charset, a Location to redirect to, a body cut off mid-way, a delay.
//
// A request whose target is an absolute URL ("GET http://127.0.0.1:8/v1/me")
// is served too and recorded as such, so the service also stands in for an
// HTTP proxy on plain http.
//
// Blocking sockets, one thread per connection; stop() (or destruction) ends
// them all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/result.h"
#include "support/account/account_book.h"
#include "support/account/http_wire.h"
#include "support/account/test_ca.h"

namespace kestavon::testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line
    std::string path;    // the target's path, without scheme, host and query
    HeaderList headers;
    std::string body;
    bool tls = false;

    std::optional<std::string> header(std::string_view name) const;
    // The header names in the order they arrived.
    std::vector<std::string> header_names() const;
};

struct ForcedReply {
    int status = 200;
    // Sent as the Content-Type header; empty: none.
    std::string content_type = "application/json";
    std::string body;
    std::optional<std::string> location;
    // Only this many body bytes go out, then the connection closes.
    std::optional<std::size_t> cut_after;
    std::chrono::milliseconds delay{0};
    // How many requests it answers before the service answers normally
    // again; 0: every one.
    int times = 0;
};

class AccountService {
public:
    struct Config {
        std::string bind_host = "127.0.0.1";
        std::uint16_t port = 0;  // 0: any free one
        std::optional<TlsIdentity> tls;
    };

    static rt::Result<std::unique_ptr<AccountService>, std::string> start(Config config);
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    void stop();

    std::uint16_t port() const { return port_; }
    bool tls() const { return tls_ != nullptr; }
    // "http://<host>:<port>" or "https://<host>:<port>".
    std::string base_url(const std::string& host = "127.0.0.1") const;

    AccountBook& book() { return book_; }

    void force(const std::string& path, ForcedReply reply);
    void clear_forced();

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

private:
    AccountService() = default;
    void accept_loop();
    void serve(std::shared_ptr<HttpConnection> connection);
    std::optional<ForcedReply> take_forced(const std::string& path);
    // Waits `delay` unless the service stops first; false then.
    bool pause(std::chrono::milliseconds delay);

    AccountBook book_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    gnutls_certificate_credentials_t tls_ = nullptr;
    std::thread acceptor_;

    mutable std::mutex m_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers_;
    std::vector<std::weak_ptr<HttpConnection>> connections_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, ForcedReply> forced_;
};

}  // namespace kestavon::testsupport
