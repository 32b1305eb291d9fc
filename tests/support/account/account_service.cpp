/*
 * Runs a small HTTP server over blocking sockets and threads. start() sets up TLS, the listening
 * socket and a wake pipe, then launches the acceptor, which gives each accepted connection a
 * worker running serve(). A worker reads requests in turn, records each one, and answers from a
 * forced reply if its path has one, otherwise from the AccountBook. The mutex m_ guards the stop
 * flag, worker and connection lists, recorded requests and forced replies. stop() sets the flag
 * first, then wakes and joins the acceptor, and only then joins the workers.
 */
#include "support/account/account_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>

namespace kestavon::testsupport {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The size check comes first because std::equal reads as many characters from b as a has. The
    // casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The path of an origin-form or absolute-form target, without the query.
std::string path_of(const std::string& target) {
    std::string_view t = target;
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with("/")) {
        const auto slash = t.find('/', scheme + 3);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    return std::string(t.substr(0, t.find('?')));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // With duplicate headers, the first to arrive wins.
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) names.push_back(n);
    return names;
}

rt::Result<std::unique_ptr<AccountService>, std::string> AccountService::start(Config config) {
    // Every early return below destroys this object, and its destructor releases whatever was
    // opened so far.
    std::unique_ptr<AccountService> s(new AccountService());
    if (config.tls) {
        gnutls_certificate_allocate_credentials(&s->tls_);
        const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(config.tls->cert_pem.data()),
                                  static_cast<unsigned>(config.tls->cert_pem.size())};
        const gnutls_datum_t key{reinterpret_cast<unsigned char*>(config.tls->key_pem.data()),
                                 static_cast<unsigned>(config.tls->key_pem.size())};
        if (const int rc = gnutls_certificate_set_x509_key_mem2(s->tls_, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
            rc < 0) {
            return rt::err(std::string("TLS-Schlüssel: ") + gnutls_strerror(rc));
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config.port);
    // Only a numeric IPv4 address passes; a host name such as "localhost" is refused.
    if (inet_pton(AF_INET, config.bind_host.c_str(), &addr.sin_addr) != 1) {
        return rt::err("keine IPv4-Adresse: " + config.bind_host);
    }
    s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s->listen_fd_, 64) != 0) {
        return rt::err(std::string("bind: ") + std::strerror(errno));
    }
    // With port 0 the system picks the port at bind, so the real one has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    s->port_ = ntohs(addr.sin_port);
    if (::pipe2(s->wake_, O_CLOEXEC) != 0) return rt::err(std::string("pipe: ") + std::strerror(errno));
    // Started last, since the loop uses the sockets, pipe and credentials at once. The raw pointer
    // stays good when the unique_ptr moves, and stop() joins the thread before the object goes.
    s->acceptor_ = std::thread([raw = s.get()] { raw->accept_loop(); });
    return s;
}

AccountService::~AccountService() {
    stop();
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
    // Freed only after stop() has joined the workers, whose connections were given these
    // credentials.
    if (tls_) gnutls_certificate_free_credentials(tls_);
}

void AccountService::stop() {
    {
        std::lock_guard lock(m_);
        // Makes a repeated call harmless, such as the destructor's after an explicit stop().
        if (stopping_) return;
        stopping_ = true;
        for (auto& weak : connections_) {
            if (auto c = weak.lock()) c->stop();
        }
    }
    stopping_cv_.notify_all();
    // The byte is never read, so the pipe stays readable and the acceptor's poll returns even if
    // it was not waiting yet.
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    // A stopped service refuses connections, as one that is gone does,
    // instead of leaving them in the listen queue unanswered.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    // With the acceptor joined, no worker can be added any more. The list is swapped out so that
    // the joins run without m_, which workers may still need to finish.
    std::list<Worker> workers;
    {
        std::lock_guard lock(m_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
}

std::string AccountService::base_url(const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void AccountService::force(const std::string& path, ForcedReply reply) {
    // Replaces an earlier forced reply for the same path, along with its remaining count.
    std::lock_guard lock(m_);
    forced_[path] = std::move(reply);
}

void AccountService::clear_forced() {
    std::lock_guard lock(m_);
    forced_.clear();
}

std::vector<RecordedRequest> AccountService::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

void AccountService::clear_requests() {
    std::lock_guard lock(m_);
    requests_.clear();
}

void AccountService::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so a stop takes precedence over a waiting client.
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto connection = std::make_shared<HttpConnection>(fd, tls_);
        std::lock_guard lock(m_);
        // Tested under the same lock that registers the connection: either stop() finds it in
        // connections_ and stops it, or this sees the flag and drops it.
        if (stopping_) return;
        // Threads of connections that ended are joined as new ones come.
        for (auto it = workers_.begin(); it != workers_.end();) {
            // Joining under m_ cannot deadlock, because done is set after serve() has returned and
            // the thread takes no lock after that.
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(connection);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([this, connection, done]() mutable {
                                      // Moving the pointer leaves serve() as the last owner, so
                                      // the weak entry in connections_ expires once it returns.
                                      serve(std::move(connection));
                                      done->store(true);
                                  }),
                                  done});
    }
}

std::optional<ForcedReply> AccountService::take_forced(const std::string& path) {
    std::lock_guard lock(m_);
    const auto it = forced_.find(path);
    if (it == forced_.end()) return std::nullopt;
    ForcedReply reply = it->second;
    // With times 2, the first request leaves 1 and the second reaches 0 and erases the entry. A
    // count of 0 skips the decrement, so the reply stays until replaced or cleared.
    if (it->second.times > 0 && --it->second.times == 0) forced_.erase(it);
    return reply;
}

bool AccountService::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(m_);
    // The wait releases m_, so other connections carry on during a delay. wait_for returns the
    // value of stopping_, hence the negation.
    return !stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void AccountService::serve(std::shared_ptr<HttpConnection> connection) {
    if (!connection->handshake()) return;
    for (;;) {
        int error_status = 0;
        auto request = connection->read_request(error_status);
        if (!request) {
            // Without a request, a status of 0 ends the connection silently; any other is sent as
            // a last reply.
            if (error_status != 0) {
                HttpReply refusal;
                refusal.status = error_status;
                refusal.headers.emplace_back("Connection", "close");
                (void)connection->write_reply(refusal);
            }
            return;
        }
        RecordedRequest record{request->method, request->target, path_of(request->target), request->headers,
                               request->body, connection->is_tls()};
        {
            std::lock_guard lock(m_);
            // Stored before answering, so requests() shows it even while the reply is delayed or
            // if it is cut short.
            requests_.push_back(record);
        }
        const bool close_after = iequals(request->header("Connection").value_or(""), "close");
        HttpReply reply;
        // A forced reply bypasses the book, so the request changes no account data.
        if (auto forced = take_forced(record.path)) {
            if (forced->delay.count() > 0 && !pause(forced->delay)) return;
            reply.status = forced->status;
            if (!forced->content_type.empty()) reply.headers.emplace_back("Content-Type", forced->content_type);
            if (forced->location) reply.headers.emplace_back("Location", *forced->location);
            reply.body = forced->body;
            reply.cut_after = forced->cut_after;
        } else {
            reply = book_.handle(request->method, record.path, *request);
        }
        if (close_after) reply.headers.emplace_back("Connection", "close");
        if (!connection->write_reply(reply) || close_after) return;
    }
}

}  // namespace kestavon::testsupport
