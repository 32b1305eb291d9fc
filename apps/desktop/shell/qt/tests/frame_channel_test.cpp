// The frame channel: exact bytes in order into the page, and the refusals a
// stranger on the loopback interface meets.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <cstdio>

#include "shell/qt/tests/qt_harness.h"

namespace kestavon::desktop::qt::testkit {
namespace {

// Another local process that holds `count` idle connections to the frame
// channel's port and opens a fresh one the moment one is closed, and renews
// each every `renew` besides: run as user nobody when the test is root, so
// the stranger is another user as on a shared machine.
class IdleHolder {
public:
    IdleHolder(unsigned short port, int count, std::chrono::milliseconds renew) {
        const passwd* nobody = ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
        const uid_t uid = nobody ? nobody->pw_uid : 0;
        const gid_t gid = nobody ? nobody->pw_gid : 0;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ != 0) return;
        // Only system calls from here on: the child of a threaded process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        if (nobody && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
        hold(port, count, static_cast<int>(renew.count()));
    }
    ~IdleHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    IdleHolder(const IdleHolder&) = delete;
    IdleHolder& operator=(const IdleHolder&) = delete;
    bool started() const { return pid_ > 0; }

private:
    static int dial(unsigned short port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static long now_ms() {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
    }

    [[noreturn]] static void hold(unsigned short port, int count, int renew_ms) {
        constexpr int kMax = 64;
        pollfd fds[kMax];
        long opened[kMax];
        count = count < kMax ? count : kMax;
        for (int i = 0; i < count; ++i) {
            fds[i] = {dial(port), POLLIN, 0};
            opened[i] = now_ms();
        }
        for (;;) {
            ::poll(fds, static_cast<nfds_t>(count), 20);
            for (int i = 0; i < count; ++i) {
                // Any answer from the server is a refusal or a close.
                const bool gone = fds[i].fd < 0 || now_ms() - opened[i] >= renew_ms ||
                                  (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                if (!gone) continue;
                if (fds[i].fd >= 0) ::close(fds[i].fd);
                fds[i] = {dial(port), POLLIN, 0};
                opened[i] = now_ms();
            }
        }
    }

    pid_t pid_ = -1;
};

class FrameChannelTest : public ShellTest {
protected:
    ShellWindow& session_window(int id) {
        EXPECT_TRUE(await_js(main_window(), QStringLiteral("probe.invoke('session_open_window', {session: %1, title: 't'})").arg(id))["ok"].toBool());
        ShellWindow* w = ready_window("session-" + std::to_string(id));
        EXPECT_NE(w, nullptr);
        return *w;
    }

    // What a local process gets back for a raw request on the channel's port.
    QByteArray raw_exchange(const QByteArray& request, std::chrono::milliseconds limit = 5s) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, shell_->frame_channels().port());
        EXPECT_TRUE(wait_until([&] { return s.state() == QAbstractSocket::ConnectedState; }, 5s));
        s.write(request);
        QByteArray got;
        wait_until([&] {
            got += s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState || got.contains("\r\n\r\n");
        }, limit);
        return got;
    }

    static QByteArray upgrade(const QByteArray& target, const QByteArray& origin_line) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + origin_line + "\r\n";
    }

    // A channel issued for a window, without the page connecting.
    FrameChannels::Issued issue(const std::string& label) { return shell_->frame_channels().issue(label); }
};

TEST_F(FrameChannelTest, PacketsArriveAsExactBinaryMessagesInOrder) {
    start_shell();
    ShellWindow& w = session_window(3);
    const std::vector<int> sizes = {25, 0, 1, 1000, 25 + 100'000, 300'000, 7, 65'536, 65'535};
    QJsonArray json_sizes;
    for (int n : sizes) json_sizes.append(n);
    auto opened = await_js(w, QStringLiteral("probe.openFrames(3, %1)").arg(QString::fromUtf8(QJsonDocument(json_sizes).toJson(QJsonDocument::Compact))));
    ASSERT_TRUE(opened["ok"].toBool()) << opened["v"].toString().toStdString();
    QString url = opened["v"]["url"].toString();
    EXPECT_TRUE(url.startsWith("ws://127.0.0.1:" + QString::number(shell_->frame_channels().port()) + "/"));
    EXPECT_EQ(url.section('/', -1), opened["v"]["channel"].toString());
    EXPECT_EQ(opened["v"]["channel"].toString().size(), 64);

    ASSERT_TRUE(wait_js(w, QStringLiteral("probe.frames.length === %1").arg(sizes.size())));
    // Byte j of packet i is (i * 131 + j * 7) mod 256, as the test handler wrote it.
    auto mismatches = js(w, "probe.frames.map((f, i) => { let bad = 0;"
                            " for (let j = 0; j < f.length; j++) if (f[j] !== ((i * 131 + j * 7) & 255)) bad++;"
                            " return [f.length, bad]; })").toArray();
    ASSERT_EQ(mismatches.size(), static_cast<qsizetype>(sizes.size()));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(mismatches[i][0].toInt(), sizes[i]) << "packet " << i;
        EXPECT_EQ(mismatches[i][1].toInt(), 0) << "packet " << i;
    }
    EXPECT_EQ(events_->frame_sends(), std::vector<bool>(sizes.size(), true));
}

TEST_F(FrameChannelTest, OnlyTheOpenChannelOfAWindowIsHandedOut) {
    start_shell();
    ShellWindow& w = session_window(4);
    auto issued = await_js(w, "probe.call('frameChannel')");
    QString token = issued["v"]["channel"].toString();
    auto& frames = shell_->frame_channels();
    QByteArray arg = "\"" + token.toUtf8() + "\"";
    EXPECT_EQ(frames.open_channel(arg.toStdString()), nullptr) << "not connected yet";
    ASSERT_TRUE(await_js(w, QStringLiteral("probe.openSocket('%1').then(ws => (window.ws1 = ws, true))").arg(issued["v"]["url"].toString()))["ok"].toBool());
    ASSERT_TRUE(wait_until([&] { return frames.open_channel(arg.toStdString()) != nullptr; }));
    for (const char* bad : {"", "null", "42", "{}", "[]", "\"\"", "\"00\"", "not json"})
        EXPECT_EQ(frames.open_channel(bad), nullptr) << bad;
    // Reopening the channel revokes the first one.
    auto again = await_js(w, "probe.call('frameChannel')");
    EXPECT_NE(again["v"]["channel"].toString(), token);
    EXPECT_EQ(frames.open_channel(arg.toStdString()), nullptr);
    EXPECT_TRUE(wait_js(w, "window.ws1.readyState === WebSocket.CLOSED"));
}

TEST_F(FrameChannelTest, StrangersAreRefusedBeforeAnyWebSocketExists) {
    Timings short_handshake;
    // Long enough that a loaded run answers every complete request in time,
    // short enough for the one that never completes.
    short_handshake.frame_handshake = 2s;
    start_shell({}, short_handshake);
    auto issued = issue("session-1");
    QByteArray target = "/" + QByteArray::fromStdString(issued.token);
    QByteArray origin = "Origin: kestavon://app\r\n";
    struct Case {
        const char* what;
        QByteArray request;
        const char* status;
    } cases[] = {
        {"foreign origin", upgrade(target, "Origin: https://evil.example\r\n"), "HTTP/1.1 403"},
        {"no origin", upgrade(target, ""), "HTTP/1.1 403"},
        {"origin twice", upgrade(target, origin + origin), "HTTP/1.1 400"},
        {"wrong token", upgrade("/" + QByteArray(64, 'a'), origin), "HTTP/1.1 403"},
        {"token prefix", upgrade(target.left(20), origin), "HTTP/1.1 403"},
        {"no token", upgrade("/", origin), "HTTP/1.1 403"},
        {"not GET", "POST " + target + " HTTP/1.1\r\n" + origin + "\r\n", "HTTP/1.1 400"},
        {"garbage", QByteArray("\x00\x01\x02\r\n\r\n", 7), "HTTP/1.1 400"},
        {"header without colon", "GET " + target + " HTTP/1.1\r\nOrigin kestavon://app\r\n\r\n", "HTTP/1.1 400"},
        {"endless head", "GET " + target + " HTTP/1.1\r\nX: " + QByteArray(9000, 'x'), "HTTP/1.1 431"},
        {"too slow", "GET " + target + " HTTP/1.1\r\n", "HTTP/1.1 408"},
    };
    for (const auto& c : cases) {
        QByteArray reply = raw_exchange(c.request);
        EXPECT_TRUE(reply.startsWith(c.status)) << c.what << ": " << reply.left(40).toStdString();
    }
    // None of them used the token up: the page still connects once, and only once.
    auto connect = [&](const QString& origin_value) {
        QWebSocket ws(origin_value);
        bool opened = false, failed = false;
        QObject::connect(&ws, &QWebSocket::connected, [&] { opened = true; });
        QObject::connect(&ws, &QWebSocket::disconnected, [&] { failed = true; });
        ws.open(QUrl(QString::fromStdString(issued.url)));
        wait_until([&] { return opened || failed; }, 5s);
        if (opened) {
            // keep it open for the second attempt
            ws.setParent(nullptr);
        }
        return opened;
    };
    QWebSocket first(QStringLiteral("kestavon://app"));
    bool first_open = false;
    QObject::connect(&first, &QWebSocket::connected, [&] { first_open = true; });
    first.open(QUrl(QString::fromStdString(issued.url)));
    ASSERT_TRUE(wait_until([&] { return first_open; }));
    EXPECT_FALSE(connect(QStringLiteral("kestavon://app"))) << "a second connection with the same token";
    EXPECT_TRUE(raw_exchange(upgrade(target, origin)).startsWith("HTTP/1.1 403"));
}

TEST_F(FrameChannelTest, FloodOfHalfOpenConnectionsIsCappedAndTheChannelStillWorks) {
    Timings short_handshake;
    short_handshake.frame_handshake = 2s;
    start_shell({}, short_handshake);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, shell_->frame_channels().port());
    }
    wait_until([] { return false; }, 300ms);
    // The cap answers the excess at once.
    int refused = 0;
    for (auto& s : idle) refused += s->readAll().startsWith("HTTP/1.1 503");
    EXPECT_GE(refused, 40 - 16);
    idle.clear();
    ShellWindow& w = session_window(8);
    auto opened = await_js(w, "probe.openFrames(8, [10, 20])");
    ASSERT_TRUE(opened["ok"].toBool());
    EXPECT_TRUE(wait_js(w, "probe.frames.length === 2"));
}

TEST_F(FrameChannelTest, ClosingTheWindowOrReloadingReleasesTheChannel) {
    start_shell();
    ShellWindow& w = session_window(5);
    ASSERT_TRUE(await_js(w, "probe.openFrames(5, [100])")["ok"].toBool());
    ASSERT_TRUE(wait_js(w, "probe.frames.length === 1"));
    QString token = js(w, "probe.frameSocket.url.split('/').pop()").toString();
    std::string arg = "\"" + token.toStdString() + "\"";
    auto channel = shell_->frame_channel(arg);
    ASSERT_NE(channel, nullptr);

    // A reload closes the page's socket: the channel fails from then on.
    ASSERT_TRUE(reload(w));
    ASSERT_TRUE(wait_until([&] { return shell_->frame_channel(arg) == nullptr; }));
    std::optional<bool> sent;
    auto send = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> packet{1, 2, 3};
        sent = co_await channel->send(std::move(packet));
    };
    asio::co_spawn(runtime_->executor(), std::move(send), asio::detached);
    ASSERT_TRUE(wait_until([&] { return sent.has_value(); }));
    EXPECT_FALSE(*sent);

    // A new channel for the reloaded page; then the window goes.
    ASSERT_TRUE(await_js(w, "probe.openFrames(5, [])")["ok"].toBool());
    QString token2 = js(w, "probe.frameSocket.url.split('/').pop()").toString();
    std::string arg2 = "\"" + token2.toStdString() + "\"";
    auto channel2 = shell_->frame_channel(arg2);
    ASSERT_NE(channel2, nullptr);
    shell_->destroy("session-5");
    ASSERT_TRUE(wait_until([&] { return shell_->window("session-5") == nullptr; }));
    EXPECT_EQ(shell_->frame_channel(arg2), nullptr);
    sent.reset();
    auto send2 = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> packet{4};
        sent = co_await channel2->send(std::move(packet));
    };
    asio::co_spawn(runtime_->executor(), std::move(send2), asio::detached);
    ASSERT_TRUE(wait_until([&] { return sent.has_value(); }));
    EXPECT_FALSE(*sent);
}

// Another user's process keeps every waiting place taken with idle
// connections and renews them: a session window still gets its channel, as
// a new connection takes the place of the oldest waiting one.
TEST_F(FrameChannelTest, IdleConnectionsOfAnotherUserDoNotKeepTheVideoOut) {
    start_shell();
    ShellWindow& w = session_window(11);
    IdleHolder holder(shell_->frame_channels().port(), 16, 1s);
    ASSERT_TRUE(holder.started());
    wait_until([] { return false; }, 300ms);  // every place is taken by now
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        // The bound is for a loaded machine; how long it took is the figure.
        // A try whose request the shell had not read before the stranger's
        // renewals made it the oldest waiting one is let go: the window then
        // tries again, as the session window's page does.
        auto opened = await_js(w,
                               "(async () => {"
                               "  for (const end = Date.now() + 15000; Date.now() < end;) {"
                               "    try { await probe.openFrames(11, [10, 20]); return true; }"
                               "    catch { await new Promise((r) => setTimeout(r, 250)); }"
                               "  }"
                               "  return false;"
                               "})()",
                               20s);
        EXPECT_TRUE(opened["ok"].toBool() && opened["v"].toBool()) << "round " << round;
        EXPECT_TRUE(wait_js(w, "probe.frames.length === 2", 20s)) << "round " << round;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("frame channel under 16 idle connections, round %d: video after %lld ms\n", round,
                    static_cast<long long>(took.count()));
        // Opening it again revokes the first channel; the test handler sends
        // the sizes once more.
        js(w, "probe.frames = []");
    }
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
