#pragma once
// The little HTTP/1.1 that the test account service speaks, over a plain or
// a TLS connection (GnuTLS): one request read at a time, one reply written.

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestavon::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as on the request line
    std::string version;
    HeaderList headers;  // in order, names as sent
    std::string body;

    // The first header of this name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    HeaderList headers;
    std::string body;
    // Sends this many bytes of the body only (the head still announces all
    // of it), then closes the connection.
    std::optional<std::size_t> cut_after;
};

// One accepted connection. Reads and writes block; stop() from another
// thread makes them fail.
class HttpConnection {
public:
    // Owns `fd`; with `tls` the connection speaks TLS once handshake() ran.
    HttpConnection(int fd, gnutls_certificate_credentials_t tls);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // The server side of the TLS handshake (nothing for plain http); false
    // when it failed.
    bool handshake();
    bool is_tls() const { return session_ != nullptr; }

    // The next request; none when the peer closed, sent something that is not
    // HTTP/1.x, or went silent. `error_status` tells the caller what to
    // answer a malformed request with (0: just close).
    std::optional<HttpRequest> read_request(int& error_status);
    bool write_reply(const HttpReply& reply);

    void stop();

private:
    long recv_some(char* buf, std::size_t n);
    bool send_all(std::string_view bytes);

    int fd_;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t tls_;
    bool ready_ = false;
    std::string buffered_;
};

std::string_view reason_of(int status);

}  // namespace kestavon::testsupport
