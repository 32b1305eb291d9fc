#pragma once
// The frame channels of the session windows: a WebSocket server on
// 127.0.0.1 that carries each window's video as binary messages.
//
// A window asks for a channel and gets a URL with a fresh secret token; its
// page connects once, from our origin, and only then hands the token to the
// command that starts the frames. A wrong token, a foreign or missing Origin,
// a second connection with the same token and a malformed request are refused
// with an HTTP error before any WebSocket exists. Closing the window, a new
// channel for the same window, or the page going away closes the channel for
// good; every later send reports failure.

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <bitset>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/qt/main_thread.h"
#include "shell/qt/timings.h"
#include "shell/webview_shell.h"

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace kestavon::desktop::qt {

class WindowFrameChannel;

struct FrameChannelLimits {
    // A send waits while more than this is queued towards the page.
    std::size_t send_queue_bytes = 4u << 20;
    // Connections still sending their upgrade request. A new one beyond this
    // makes the oldest waiting one give up its place: a stranger's idle
    // connections cannot keep a page's fresh one out.
    std::size_t pending_handshakes = 16;
};

class FrameChannels : public QObject {
public:
    FrameChannels(MainThread main, Timings timings, FrameChannelLimits limits, QObject* parent);
    ~FrameChannels() override;

    // Main thread. Listens on 127.0.0.1 at a port the system picks.
    rt::Result<void, std::string> listen();
    unsigned short port() const;

    struct Issued {
        std::string url;    // ws://127.0.0.1:<port>/<token>
        std::string token;  // 64 hex digits
    };
    // Main thread. A new channel for the window; its earlier one closes.
    Issued issue(const std::string& window_label);
    // Main thread. Closes the window's channel.
    void release(const std::string& window_label);
    // Main thread. Closes every channel (the shell's shutdown).
    void close_all();

    // Any thread. The open channel named by the JSON text of a command's
    // `channel` argument (the token as a JSON string), or null.
    std::shared_ptr<FrameChannel> open_channel(std::string_view channel_arg_json) const;

private:
    void on_tcp_connection();
    void check_head(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, const char* status);
    void stop_waiting(QTcpSocket* socket);
    enum class Refusal { Crowded, SlowRequest, ForeignOrigin, UnknownToken, Count };
    // Logs the first refusal of each cause only: a stranger's flood fills no log.
    void note(Refusal cause);
    void on_websocket();
    std::shared_ptr<WindowFrameChannel> find_token(std::string_view token) const;
    void forget(const std::shared_ptr<WindowFrameChannel>& channel);

    MainThread main_;
    Timings timings_;
    FrameChannelLimits limits_;
    QTcpServer* tcp_;
    QWebSocketServer* ws_;
    std::deque<QTcpSocket*> pending_;  // still sending their upgrade request, oldest first
    std::bitset<static_cast<std::size_t>(Refusal::Count)> noted_;
    mutable std::mutex mu_;  // channels_ is read from any thread
    std::vector<std::shared_ptr<WindowFrameChannel>> channels_;
};

}  // namespace kestavon::desktop::qt
