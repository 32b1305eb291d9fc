// The start of a session between two instances of the real program while B's
// screen is in motion: the frames B sends before A's session window has its
// frame channel queue up and are partly dropped, and yet the page's decoder
// gets an unbroken stream (a keyframe first, every delta right after the
// frame before it) and the page never has to ask for a keyframe.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include <atomic>
#include <thread>

#include "remote_session_fixture.h"
#include "support/video/screen_content.h"

namespace kestavon::desktop::qt::testkit {
namespace {

constexpr int kWidth = 1280, kHeight = 800;  // B's screen

// Records in the page every access unit handed to its decoder (sequence and
// kind) and each keyframe request it sends through the page bridge.
const QString kRecorder = R"JS((() => {
  if (globalThis.__startRecord) return true;
  const r = { decoded: [], keyRequests: 0 };
  globalThis.__startRecord = r;
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    r.decoded.push([chunk.timestamp / 1000, chunk.type === 'key']);
    return decode.call(this, chunk);
  };
  const wrap = (tries) => {
    const transport = globalThis.qt && globalThis.qt.webChannelTransport;
    if (!transport) {
      if (tries > 0) setTimeout(() => wrap(tries - 1), 5);
      return;
    }
    const send = transport.send;
    transport.send = function (message) {
      if (typeof message === 'string' && message.includes('request_keyframe')) r.keyRequests++;
      return send.call(this, message);
    };
  };
  wrap(2000);
  return true;
})())JS";

// B's screen scrolls at 20 pictures a second until the end of the test.
class Motion {
public:
    explicit Motion(const std::string& display)
        : thread_([this, display] {
              testsupport::TestClient screen(display);
              if (!screen.ok()) return;
              testsupport::ScreenContent content(testsupport::ContentKind::Scrolling, kWidth, kHeight);
              auto next = std::chrono::steady_clock::now();
              while (!stop_.load()) {
                  screen.put_root(0, 0, kWidth, kHeight, content.next());
                  next += std::chrono::milliseconds(50);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Motion() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Puts a script into every page the program opens from now on, before the
// page's own scripts: the web engine's browser target attaches to each new
// page held at its start, adds the script and lets the page run. (The
// session window's page starts in a render process that already runs, and
// has decoded its first pictures before a test could attach to it as found.)
class FromEveryStart {
public:
    FromEveryStart(int port, QString script) : script_(std::move(script)) {
        QNetworkAccessManager net;
        QNetworkReply* reply =
            net.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/json/version").arg(port))));
        wait_until([&] { return reply->isFinished(); }, std::chrono::seconds(10));
        const QString url =
            QJsonDocument::fromJson(reply->readAll()).object()["webSocketDebuggerUrl"].toString();
        reply->deleteLater();
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const auto o = QJsonDocument::fromJson(text.toUtf8()).object();
            if (o.contains("id")) answered_ = std::max(answered_, o["id"].toInt());
            if (o["method"].toString() != "Target.attachedToTarget") return;
            const auto params = o["params"].toObject();
            const QString session = params["sessionId"].toString();
            if (params["targetInfo"].toObject()["type"].toString() == "page") {
                // Scripts for new documents run only where the page domain is on.
                send("Page.enable", {}, session);
                send("Page.addScriptToEvaluateOnNewDocument", {{"source", script_}}, session);
            }
            send("Runtime.runIfWaitingForDebugger", {}, session);
        });
        if (url.isEmpty()) return;
        socket_.open(QUrl(url));
        if (!wait_until([&] { return socket_.state() == QAbstractSocket::ConnectedState; },
                        std::chrono::seconds(10)))
            return;
        const int id = send("Target.setAutoAttach",
                            {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {});
        ok_ = wait_until([&] { return answered_ >= id; }, std::chrono::seconds(10));
    }
    bool ok() const { return ok_; }

private:
    int send(const QString& method, const QJsonObject& params, const QString& session) {
        QJsonObject message{{"id", ++next_id_}, {"method", method}, {"params", params}};
        if (!session.isEmpty()) message["sessionId"] = session;
        socket_.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        return next_id_;
    }

    QString script_;
    QWebSocket socket_;
    int next_id_ = 0;
    int answered_ = 0;
    bool ok_ = false;
};

using SessionStartProgramTest = RemoteSessionTest;

TEST_F(SessionStartProgramTest, TheFramesQueuedBeforeTheWindowsChannelOpensNeverBreakThePagesStream) {
    Motion motion(b_->display());
    FromEveryStart recorder(a_->debug_port(), kRecorder);
    ASSERT_TRUE(recorder.ok()) << "the web engine's browser target attaches to new pages";
    request_access();
    if (HasFatalFailure()) return;
    answer("Fernsteuerung erlauben");
    if (HasFatalFailure()) return;

    auto window = a_->session_page(std::chrono::seconds(30));
    ASSERT_TRUE(window) << a_->output();

    // Three seconds' worth of pictures after the start.
    const QString record = "globalThis.__startRecord";
    ASSERT_TRUE(
        window->wait_for(record + " && " + record + ".decoded.length >= 60", std::chrono::seconds(60)))
        << window->text().toStdString() << a_->output() << b_->output();
    const auto seen = window->evaluate(record);
    ASSERT_TRUE(seen && seen->isObject());
    const auto decoded = (*seen)["decoded"].toArray();
    std::string order;
    for (const auto& d : decoded)
        order += std::to_string(d.toArray()[0].toInteger()) + (d.toArray()[1].toBool() ? "K " : " ");
    ASSERT_FALSE(decoded.isEmpty());
    EXPECT_TRUE(decoded[0].toArray()[1].toBool()) << "the decoder starts with a keyframe: " << order;
    for (qsizetype i = 1; i < decoded.size(); ++i) {
        const auto now = decoded[i].toArray(), before = decoded[i - 1].toArray();
        if (now[1].toBool()) continue;
        EXPECT_EQ(now[0].toInteger(), before[0].toInteger() + 1) << "a delta after a gap: " << order;
    }
    EXPECT_EQ((*seen)["keyRequests"].toInt(), 0) << "the page asked for a keyframe: " << order;
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
