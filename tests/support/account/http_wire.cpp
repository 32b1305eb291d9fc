/*
 * Reads HTTP/1.x requests from an accepted socket and writes replies, as plain bytes or through a
 * GnuTLS server session. Where credentials were given, handshake() has to succeed before the first
 * read, since the existence of a session is what decides whether bytes go through TLS. Requests
 * are cut out of one buffer that outlives a single read, so bytes arriving behind one request
 * become the start of the next. A failed read leaves the caller a status to answer with, or 0 when
 * closing is all that is left.
 */
#include "support/account/http_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestavon::testsupport {
namespace {

// Tested before each further read, so a head may overshoot by one read: 65,536 bytes held plus
// 16,384 new ones can still complete it.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// The size test comes first because std::equal takes no end for b. The casts matter because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::string_view reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Reached by 431 too, which read_request can set: the line then reads "431 Status".
        default: return "Status";
    }
}

HttpConnection::HttpConnection(int fd, gnutls_certificate_credentials_t tls) : fd_(fd), tls_(tls) {
    // Thirty seconds per socket call, not per request. On a plain connection a recv that outlasts
    // it fails, which ends the read.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool HttpConnection::handshake() {
    // session_ stays null here, and that null routes later reads and writes to the bare socket.
    if (!tls_) return ready_ = true;
    if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) < 0) {
        // Cleared so that the destructor does not deinitialise a session that was never set up.
        session_ = nullptr;
        return false;
    }
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls_);
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
    // HTTP/1.1 only: the client falls back to it from HTTP/2.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("http/1.1")), 8};
    // The 8 is the length of "http/1.1" without its terminator. With flags 0 a client that offers
    // no protocol list is still accepted.
    gnutls_alpn_set_protocols(session_, &alpn, 1, 0);
    gnutls_transport_set_int(session_, fd_);
    int rc;
    do {
        rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    return ready_ = rc >= 0;
}

HttpConnection::~HttpConnection() {
    if (session_) {
        // Sends the closing alert without waiting for the peer's. It needs a finished handshake
        // and an open socket, hence its place before deinit and close.
        if (ready_) gnutls_bye(session_, GNUTLS_SHUT_WR);
        gnutls_deinit(session_);
    }
    ::close(fd_);
}

// Shuts down but does not close: the descriptor number stays taken until the destructor, so a
// thread still blocked on it cannot end up on a reused one.
void HttpConnection::stop() { ::shutdown(fd_, SHUT_RDWR); }

// Returns the byte count, 0 when the peer closed, or a negative value on failure; read_request
// treats the last two alike.
long HttpConnection::recv_some(char* buf, std::size_t n) {
    if (!session_) {
        for (;;) {
            const ssize_t r = ::recv(fd_, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    for (;;) {
        const ssize_t r = gnutls_record_recv(session_, buf, n);
        if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_AGAIN) continue;
        return r < 0 ? -1 : r;
    }
}

// Loops because one call may take just part of the bytes. A GnuTLS retry repeats the same data and
// size, as the library requires.
bool HttpConnection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t r;
        if (session_) {
            r = gnutls_record_send(session_, bytes.data(), bytes.size());
            if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_AGAIN) continue;
        } else {
            r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
        }
        if (r <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
}

std::optional<HttpRequest> HttpConnection::read_request(int& error_status) {
    error_status = 0;
    char buf[16 * 1024];
    std::size_t head_end;
    // Searches the whole buffer again after a read, so a blank line split across two reads is
    // found. A request already buffered needs no read at all.
    while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (buffered_.size() > kMaxHead) {
            error_status = 431;
            return std::nullopt;
        }
        const long r = recv_some(buf, sizeof buf);
        if (r <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(r));
    }
    // Copied out because the string views below point into it while buffered_ is erased and
    // refilled.
    const std::string head = buffered_.substr(0, head_end);
    buffered_.erase(0, head_end + 4);

    HttpRequest req;
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line(head.data(), line_end == std::string::npos ? head.size() : line_end);
    // First and last space: "GET /a b HTTP/1.1" gives the target "/a b". With a single space both
    // positions match and a part is missing.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        error_status = 400;
        return std::nullopt;
    }
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(request_line.substr(sp2 + 1));
    if (!req.version.starts_with("HTTP/1.")) {
        error_status = 400;
        return std::nullopt;
    }
    // In "GET / HTTP/1.1", CRLF, "Host: a", line_end is 14 and the header starts at 16. No further
    // CRLF is found, so the line runs to the end of head, at 23, and the loop stops.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line(head.data() + start, (line_end == std::string::npos ? head.size() : line_end) - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            error_status = 400;
            return std::nullopt;
        }
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    // Chunked bodies are not decoded here, so the client is asked for a length instead.
    if (req.header("Transfer-Encoding")) {
        error_status = 411;
        return std::nullopt;
    }
    std::size_t length = 0;
    if (const auto cl = req.header("Content-Length")) {
        try {
            length = std::stoul(*cl);
        } catch (...) {
            error_status = 400;
            return std::nullopt;
        }
        if (length > kMaxBody) {
            error_status = 413;
            return std::nullopt;
        }
    }
    while (buffered_.size() < length) {
        const long r = recv_some(buf, sizeof buf);
        if (r <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(r));
    }
    req.body = buffered_.substr(0, length);
    buffered_.erase(0, length);
    return req;
}

// False tells the caller that the connection is finished, either by a send failure or by a
// requested cut.
bool HttpConnection::write_reply(const HttpReply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    if (reply.status != 204) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    if (!send_all(head)) return false;
    // With a body of 100 bytes and a cut of 10, the head announces 100 and 10 follow. A cut beyond
    // the body is clamped to its size.
    if (reply.cut_after) {
        (void)send_all(std::string_view(reply.body).substr(0, std::min(*reply.cut_after, reply.body.size())));
        return false;
    }
    return send_all(reply.body);
}

}  // namespace kestavon::testsupport
