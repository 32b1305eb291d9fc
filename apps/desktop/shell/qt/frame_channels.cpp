/*
 * Carries packets from any thread to a window's page over a local WebSocket. issue registers a
 * channel under a fresh token; the page's connection then passes check_head, which moves the
 * channel from Issued to Connecting, and on_websocket attaches the finished socket and makes it
 * Open. From then on send passes each packet to the main thread, where it waits in line until
 * flush finds room in the socket. Closed is final, reached by release, close_all, a lost
 * connection or a failed write. A mutex guards the channel list, while sockets and stages belong
 * to the main thread.
 */
#include "shell/qt/frame_channels.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <nlohmann/json.hpp>

#include <deque>

#include "shell/context/app_config.h"
#include "shell/qt/upgrade_request.h"
#include "runtime/logging.h"

namespace kestavon::desktop::qt {
namespace {

std::shared_ptr<spdlog::logger> log() { return rt::logger("kestavon_desktop_qt::frames"); }

// Eight 32-bit words give eight digits each, 64 in all or 256 random bits. Digits come out lowest
// first: the word 0x1234abcd yields "dcba4321".
std::string fresh_token() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    auto* rng = QRandomGenerator::system();  // the kernel's generator
    for (int i = 0; i < 8; ++i) {
        quint32 word = rng->generate();
        for (int j = 0; j < 8; ++j, word >>= 4) token.push_back(digits[word & 0xf]);
    }
    return token;
}

// Collects the differing bits of all bytes instead of stopping at the first mismatch, so the time
// taken does not tell how much of a guess was right. Only a wrong length returns early.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// One window's channel. Its state lives on the main thread; `closed_` is read
// by senders on any thread to fail fast.
class WindowFrameChannel final : public FrameChannel, public std::enable_shared_from_this<WindowFrameChannel> {
public:
    enum class Stage { Issued, Connecting, Open, Closed };

    WindowFrameChannel(MainThread main, std::string label, std::string token, std::size_t queue_limit)
        : main_(main), label_(std::move(label)), token_(std::move(token)), queue_limit_(queue_limit) {}

    asio::awaitable<bool> send(std::vector<std::uint8_t> packet) override {
        if (closed_.load()) co_return false;
        // The queued work owns a reference, so the channel outlives its removal from the list
        // until this packet is settled.
        auto self = shared_from_this();
        auto work = [self, packet = std::move(packet)](Completion<bool> done) mutable {
            self->deliver(std::move(packet), std::move(done));
        };
        co_return co_await await_main<bool>(main_, false, std::move(work));
    }

    const std::string& label() const { return label_; }
    const std::string& token() const { return token_; }
    Stage stage() const { return stage_; }
    // Reads only the atomics, because open_channel calls it off the main thread, where stage_ must
    // not be touched. stage_open_ stays true after a close, hence the test of both.
    bool open() const { return !closed_.load() && stage_open_.load(); }

    // Leaving Issued is what spends the token: check_head refuses a second connection that names
    // it.
    void connecting(QTcpSocket* tcp) {
        stage_ = Stage::Connecting;
        tcp_ = tcp;
    }

    void attach(QWebSocket* ws) {
        stage_ = Stage::Open;
        ws_ = ws;
        stage_open_ = true;
        std::weak_ptr<WindowFrameChannel> weak = weak_from_this();
        // Each time the socket has written bytes out, its queue may be back under the limit, so
        // the waiting packets get another try. The weak pointer keeps this connection from holding
        // the channel alive.
        QObject::connect(tcp_, &QTcpSocket::bytesWritten, ws, [weak] {
            if (auto self = weak.lock()) self->flush();
        });
    }

    // Main thread; idempotent. Fails every waiting and later send.
    void close() {
        if (stage_ == Stage::Closed) return;
        // The stage changes before anything else, so a close() reached again through a completion
        // or a socket signal returns at once.
        stage_ = Stage::Closed;
        closed_ = true;
        // Completions run from a local copy, so whatever they set off cannot change the deque
        // being walked.
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& w : waiting) w.done(false);
        if (ws_) {
            QWebSocket* ws = ws_;
            ws_ = nullptr;
            // Signals are cut before the abort, so that it does not come back through the
            // disconnected handler into forget.
            ws->disconnect();
            ws->abort();
            ws->deleteLater();
        } else if (tcp_) {
            tcp_->abort();
        }
    }

private:
    struct Waiting {
        std::vector<std::uint8_t> packet;
        Completion<bool> done;
    };

    // done(true) means the packet was handed to the socket, not that the page has received it.
    // Until then the sender stays suspended, which is how a slow page holds its sender back.
    void deliver(std::vector<std::uint8_t> packet, Completion<bool> done) {
        if (stage_ != Stage::Open || !ws_) return done(false);
        waiting_.push_back({std::move(packet), std::move(done)});
        flush();
    }

    // Writes waiting packets while the socket's queue has room; a packet is
    // handed to the transport whole or the channel fails.
    void flush() {
        // The limit is tested before a packet is written, so one packet may overshoot it: with 4
        // MiB allowed and exactly 4 MiB queued, a 1 MiB packet still goes out, and the next waits
        // until the queue is back to 4 MiB.
        while (!waiting_.empty() && ws_ && tcp_ && static_cast<std::size_t>(tcp_->bytesToWrite()) <= queue_limit_) {
            Waiting w = std::move(waiting_.front());
            waiting_.pop_front();
            // The byte array borrows the packet's memory without copying; w keeps it alive through
            // the send.
            auto bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(w.packet.data()),
                                                 static_cast<qsizetype>(w.packet.size()));
            qint64 sent = ws_->sendBinaryMessage(bytes);
            if (sent != static_cast<qint64>(w.packet.size())) {
                // This packet has already left waiting_, so close() would not fail it; it has to
                // be told here.
                w.done(false);
                close();
                return;
            }
            w.done(true);
        }
    }

    MainThread main_;
    std::string label_;
    std::string token_;
    std::size_t queue_limit_;
    Stage stage_ = Stage::Issued;
    std::atomic<bool> closed_{false};
    std::atomic<bool> stage_open_{false};
    QPointer<QTcpSocket> tcp_;
    QPointer<QWebSocket> ws_;
    std::deque<Waiting> waiting_;
};

FrameChannels::FrameChannels(MainThread main, Timings timings, FrameChannelLimits limits, QObject* parent)
    : QObject(parent),
      main_(main),
      timings_(timings),
      limits_(limits),
      tcp_(new QTcpServer(this)),
      ws_(new QWebSocketServer(QStringLiteral("KESTAVON"), QWebSocketServer::NonSecureMode, this)) {
    // The WebSocket server never listens itself. It gets only sockets that check_head has let
    // through, and this timeout covers its own part of the handshake.
    ws_->setHandshakeTimeout(static_cast<int>(timings_.frame_handshake.count()));
    connect(tcp_, &QTcpServer::newConnection, this, &FrameChannels::on_tcp_connection);
    connect(ws_, &QWebSocketServer::newConnection, this, &FrameChannels::on_websocket);
}

FrameChannels::~FrameChannels() { close_all(); }

rt::Result<void, std::string> FrameChannels::listen() {
    if (!tcp_->listen(QHostAddress::LocalHost, 0))
        return rt::err("Frame-Kanal: " + tcp_->errorString().toStdString());
    return rt::ok<std::string>();
}

unsigned short FrameChannels::port() const { return tcp_->serverPort(); }

FrameChannels::Issued FrameChannels::issue(const std::string& window_label) {
    // Closing the earlier channel first keeps at most one per label, and its old token stops
    // working before the new one exists.
    release(window_label);
    auto channel = std::make_shared<WindowFrameChannel>(main_, window_label, fresh_token(), limits_.send_queue_bytes);
    {
        std::lock_guard lock(mu_);
        channels_.push_back(channel);
    }
    return {"ws://127.0.0.1:" + std::to_string(port()) + "/" + channel->token(), channel->token()};
}

void FrameChannels::release(const std::string& window_label) {
    std::vector<std::shared_ptr<WindowFrameChannel>> gone;
    {
        std::lock_guard lock(mu_);
        for (auto it = channels_.begin(); it != channels_.end();) {
            if ((*it)->label() == window_label) {
                gone.push_back(*it);
                it = channels_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Closed only after the lock is released: aborting a socket can emit disconnected at once, and
    // that leads to forget, which takes the same mutex.
    for (auto& c : gone) c->close();
}

void FrameChannels::close_all() {
    std::vector<std::shared_ptr<WindowFrameChannel>> gone;
    {
        std::lock_guard lock(mu_);
        gone.swap(channels_);
    }
    for (auto& c : gone) c->close();
}

// Removes by identity and not by label, so a late disconnect of a replaced channel leaves the
// window's newer one alone.
void FrameChannels::forget(const std::shared_ptr<WindowFrameChannel>& channel) {
    {
        std::lock_guard lock(mu_);
        std::erase(channels_, channel);
    }
    channel->close();
}

std::shared_ptr<WindowFrameChannel> FrameChannels::find_token(std::string_view token) const {
    std::lock_guard lock(mu_);
    std::shared_ptr<WindowFrameChannel> found;
    for (const auto& c : channels_)  // every entry compared, in constant time each
        if (same_secret(c->token(), token)) found = c;
    return found;
}

std::shared_ptr<FrameChannel> FrameChannels::open_channel(std::string_view channel_arg_json) const {
    // Parsing without exceptions turns malformed text into a discarded value. The argument "ab" in
    // its JSON quotes is looked up as a token, while 7 or null gives no channel.
    auto value = nlohmann::json::parse(channel_arg_json.begin(), channel_arg_json.end(), nullptr, false);
    if (value.is_discarded() || !value.is_string()) return nullptr;
    auto channel = find_token(value.get_ref<const std::string&>());
    if (!channel || !channel->open()) return nullptr;
    return channel;
}

void FrameChannels::on_tcp_connection() {
    while (QTcpSocket* socket = tcp_->nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // With a limit of 16, the 17th connection pushes out the front one. refuse takes it off
        // pending_, which is what ends this loop.
        while (!pending_.empty() && pending_.size() >= limits_.pending_handshakes) {
            note(Refusal::Crowded);
            refuse(pending_.front(), "503 Service Unavailable");
        }
        pending_.push_back(socket);
        // As a child of the socket the timer goes away with it; its name is how stop_waiting finds
        // it.
        auto* timer = new QTimer(socket);
        timer->setObjectName(QStringLiteral("handshake"));
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, socket] {
            note(Refusal::SlowRequest);
            refuse(socket, "408 Request Timeout");
        });
        timer->start(timings_.frame_handshake);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { check_head(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { std::erase(pending_, socket); });
    }
}

void FrameChannels::note(Refusal cause) {
    const auto bit = static_cast<std::size_t>(cause);
    if (noted_.test(bit)) return;
    noted_.set(bit);
    switch (cause) {
        case Refusal::Crowded:
            log()->warn("Frame-Kanal: zu viele offene Verbindungsversuche, der älteste wartende abgewiesen");
            break;
        case Refusal::SlowRequest:
            log()->warn("Frame-Kanal: Verbindung ohne rechtzeitige Anfrage abgewiesen");
            break;
        case Refusal::ForeignOrigin:
            log()->warn("Frame-Kanal: Verbindung von fremdem Ursprung abgewiesen");
            break;
        case Refusal::UnknownToken:
            log()->warn("Frame-Kanal: Verbindung mit unbekanntem oder verbrauchtem Schlüssel abgewiesen");
            break;
        case Refusal::Count: break;
    }
}

void FrameChannels::stop_waiting(QTcpSocket* socket) {
    std::erase(pending_, socket);
    // Drops this object's handlers only. The connection to the socket's own deleteLater stays, so
    // a refused socket still frees itself once disconnected.
    socket->disconnect(this);
    delete socket->findChild<QTimer*>(QStringLiteral("handshake"));
}

// The request is only peeked at, so that the WebSocket layer reads it again
// in full once the connection is handed over.
void FrameChannels::check_head(QTcpSocket* socket) {
    // One byte beyond the limit is enough to tell a head that is too long from one still arriving:
    // with the limit reached but not passed, the next readyRead tries again.
    QByteArray buffered = socket->peek(static_cast<qint64>(kMaxUpgradeHead) + 1);
    std::string_view view(buffered.constData(), static_cast<std::size_t>(buffered.size()));
    std::size_t length = upgrade_head_length(view);
    if (length == std::string_view::npos) {
        if (view.size() > kMaxUpgradeHead) refuse(socket, "431 Request Header Fields Too Large");
        return;
    }
    auto request = parse_upgrade_head(view.substr(0, length));
    if (!request) return refuse(socket, "400 Bad Request");
    if (request->origin != context::kOrigin) {
        note(Refusal::ForeignOrigin);
        return refuse(socket, "403 Forbidden");
    }
    auto channel = find_token(std::string_view(request->target).substr(1));
    if (!channel || channel->stage() != WindowFrameChannel::Stage::Issued) {
        note(Refusal::UnknownToken);
        return refuse(socket, "403 Forbidden");
    }
    // Must come before the new disconnected handler below, which it would otherwise remove, and
    // before the handover, so that check_head no longer reacts to the socket's data.
    stop_waiting(socket);
    channel->connecting(socket);
    std::weak_ptr<WindowFrameChannel> weak = channel;
    connect(socket, &QTcpSocket::disconnected, this, [this, weak] {
        if (auto c = weak.lock()) forget(c);
    });
    ws_->handleConnection(socket);
}

void FrameChannels::refuse(QTcpSocket* socket, const char* status) {
    stop_waiting(socket);
    std::string response = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    socket->write(response.data(), static_cast<qint64>(response.size()));
    socket->disconnectFromHost();
}

void FrameChannels::on_websocket() {
    while (QWebSocket* ws = ws_->nextPendingConnection()) {
        // The finished WebSocket arrives without its channel, so the token in its path finds it
        // again. A channel released during the handshake is no longer listed, and the socket is
        // dropped.
        std::string path = ws->requestUrl().path().toStdString();
        auto channel = path.size() > 1 ? find_token(std::string_view(path).substr(1)) : nullptr;
        if (!channel || channel->stage() != WindowFrameChannel::Stage::Connecting) {
            ws->abort();
            ws->deleteLater();
            continue;
        }
        // The page only receives; whatever it sends is dropped unread.
        ws->setMaxAllowedIncomingFrameSize(1024);
        ws->setMaxAllowedIncomingMessageSize(1024);
        ws->setParent(this);
        channel->attach(ws);
        std::weak_ptr<WindowFrameChannel> weak = channel;
        connect(ws, &QWebSocket::disconnected, this, [this, weak] {
            if (auto c = weak.lock()) forget(c);
        });
    }
}

}  // namespace kestavon::desktop::qt
