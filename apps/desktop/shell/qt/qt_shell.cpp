/*
 * Carries out on Qt's main thread what other threads ask of the windows. Calls such as show(),
 * emit() and build_window() wrap their work in a task for main_, and window tasks look up their
 * label in windows_ only when they run. In the other direction, windows and pages report through
 * the WindowHost methods, which hand close requests and commands to events_ and deal with a render
 * process that ended. start() sets events_ and opens the main window; shutdown() deletes the
 * windows first and then the profile they were built on.
 */
#include "shell/qt/qt_shell.h"

#include <QtCore/QTimer>
#include <QtGui/QDesktopServices>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <chrono>

#include "shell/context/app_config.h"
#include "shell/qt/app_icon.h"
#include "shell/qt/asset_scheme.h"
#include "shell/qt/bridge.h"
#include "shell/qt/shell_window.h"
#include "shell/qt/storage_close.h"
#include "shell/qt/tray.h"
#include "shell/qt/web_page.h"
#include "shell/qt/web_profile.h"
#include "runtime/logging.h"

namespace kestavon::desktop::qt {
namespace {

std::string text(std::string_view s) { return std::string(s); }

const char* termination_text(int status) {
    switch (static_cast<QWebEnginePage::RenderProcessTerminationStatus>(status)) {
        case QWebEnginePage::NormalTerminationStatus: return "beendet";
        case QWebEnginePage::AbnormalTerminationStatus: return "mit Fehler beendet";
        case QWebEnginePage::CrashedTerminationStatus: return "abgestürzt";
        case QWebEnginePage::KilledTerminationStatus: return "abgebrochen";
    }
    // Reached when the number matches none of the four statuses, since the cast does not check it.
    return "beendet";
}

}  // namespace

WindowSpec main_window_spec() {
    const auto& w = context::kMainWindow;
    return WindowSpec{text(w.label), text(w.page), text(context::kProductName), w.width, w.height, w.min_width,
                      w.min_height};
}

// The initialisers build on one another: options_ feeds the rest, scheme_ goes into the profile
// and main_ into the frame channels. Members are initialised in the order the class declares them,
// so that order has to stay as it is.
QtShell::QtShell(QtShellOptions options)
    : options_(std::move(options)),
      main_(this, options_.main_queue),
      scheme_(new AssetScheme(*options_.assets, this)),
      profile_(make_web_profile(options_.data_dir, scheme_, nullptr)),
      frames_(new FrameChannels(main_, options_.timings, options_.frame_limits, this)) {}

QtShell::~QtShell() { shutdown(); }

rt::Result<void, std::string> QtShell::start(ShellEvents& events) {
    // Set before the window exists, because command() turns every call away while this is null. A
    // later step that fails does not undo the earlier ones; shutdown() clears up after a partial
    // start as well.
    events_ = &events;
    if (auto listening = frames_->listen(); !listening) return listening;
    if (auto built = create_window(main_window_spec()); !built) return built;
    ShellWindow* main = window(text(context::kMainWindow.label));
    if (QScreen* screen = main->screen()) {
        QRect area = screen->availableGeometry();
        // An area of 1920 by 1080 at the origin has its centre at (959, 539); a window of 1200 by
        // 800 then goes to (359, 139).
        main->move(area.center() - QPoint(main->width() / 2, main->height() / 2));
    }
    tray_ = new Tray(
        events,
        [this] {
            // A click shows and focuses; a minimised window stays minimised.
            if (ShellWindow* w = window(text(context::kMainWindow.label))) {
                w->show();
                w->focus_now();
            }
        },
        this);
    return rt::ok<std::string>();
}

void QtShell::shutdown() {
    // Set first, so that a render process ending during the teardown is not taken for a crash and
    // given a reload.
    stopping_ = true;
    frames_->close_all();
    // The map is emptied before the first delete. Should a window report window_closed() while it
    // is deleted, the erase meets the empty map and not the one this loop walks.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, w] : windows) delete w.data();
    delete tray_;
    tray_ = nullptr;
    // A second call, such as the destructor's after an explicit shutdown(), ends here and does not
    // wait for the storage again.
    if (!profile_) return;
    // Pages are gone with their views; only now may the profile go.
    delete profile_;
    profile_ = nullptr;
    if (options_.data_dir) wait_for_web_storage(*options_.data_dir);
}

void QtShell::wait_for_web_storage(const std::filesystem::path& data_dir) {
    const auto started = std::chrono::steady_clock::now();
    // The result only decides what is logged; the shutdown goes on in all three cases, so a
    // timeout costs the pages' last changes but does not keep the program from ending.
    const StorageClose closed =
        wait_for_storage_close(web_storage_lock_file(data_dir), options_.timings.web_storage_close);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto log = rt::logger("kestavon_desktop_qt");
    switch (closed) {
        case StorageClose::Closed: log->debug("Webspeicher nach {} ms geschrieben", took.count()); break;
        case StorageClose::TimedOut:
            log->warn(
                "Webspeicher nach {} ms noch nicht geschrieben, letzte Änderungen der Seiten gehen verloren",
                took.count());
            break;
        case StorageClose::Unwatched:
            log->warn(
                "Schreiben des Webspeichers nicht beobachtbar, letzte Änderungen können verloren gehen");
            break;
    }
}

// Null stands for both an unknown label and an entry whose window is already deleted, as QPointer
// clears itself. Callers need just the one check, and create_window() can use such a label again.
ShellWindow* QtShell::window(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.data();
}

rt::Result<void, std::string> QtShell::create_window(const WindowSpec& spec) {
    // The profile is null once shutdown() has run, so a build still waiting in the queue ends with
    // an error instead of a window without a profile.
    if (!profile_) return rt::err(std::string("Fenstersystem beendet"));
    if (window(spec.label)) return rt::err("Ein Fenster mit dem Namen \"" + spec.label + "\" existiert bereits");
    QUrl base(QString::fromUtf8(context::kOrigin.data(), static_cast<qsizetype>(context::kOrigin.size())) + "/");
    QUrl page = QUrl::fromEncoded(QByteArray::fromStdString(spec.page), QUrl::StrictMode);
    if (spec.page.empty() || !page.isValid() || !page.isRelative() || spec.page.front() == '/')
        return rt::err("Ungültige Seite \"" + spec.page + "\"");
    // The page is resolved against the origin with a slash added, so "index.html" lands directly
    // below it. The check that follows looks at the resolved address, not at the text passed in.
    QUrl url = base.resolved(page);
    if (!is_app_url(url)) return rt::err("Ungültige Seite \"" + spec.page + "\"");
    auto* w = new ShellWindow(spec, profile_, *this);
    w->setWindowIcon(app_icon());
    // Entered before the page is opened, so that events and lookups by label reach the window from
    // its first load on.
    windows_[spec.label] = w;
    w->web_page().open(url);
    w->show();
    return rt::ok<std::string>();
}

template <class F>
void QtShell::with_window(std::string label, F f) {
    // The label is looked up when the task runs, not when it is posted. A window whose build was
    // queued earlier is therefore found, and one that has gone in the meantime is skipped without
    // an error.
    main_.post([this, label = std::move(label), f = std::move(f)]() mutable {
        if (ShellWindow* w = window(label)) f(*w);
    });
}

void QtShell::emit(std::string event, std::string json_payload) {
    emit_weighted(std::move(event), std::move(json_payload), EventWeight::Kept, {});
}

void QtShell::emit_weighted(std::string event, std::string json_payload, EventWeight weight,
                            std::string key) {
    // Counted before the conversion, in the bytes of the strings passed in: a name of 10 bytes and
    // a payload of 200 count as 210. The conversion to QString happens on the calling thread,
    // leaving only the sending to the main thread.
    const std::size_t bytes = event.size() + json_payload.size();
    // One event for every window, taken or lost as one: the windows fan out
    // from the same queue, and the access requests' record follows what the
    // pages were given.
    main_.post_event(
        bytes, weight, std::move(key),
        [this, name = QString::fromStdString(event), json = QString::fromStdString(json_payload)] {
            // Noted even when no window is there to receive the event, so a page that loads later
            // can still ask for the request.
            open_requests_.note(name, json);
            for (auto& [label, w] : windows_)
                if (w) w->bridge().send_event(name, json);
        });
}

asio::awaitable<rt::Result<void, std::string>> QtShell::build_window(WindowSpec spec) {
    using R = rt::Result<void, std::string>;
    auto work = [this, spec = std::move(spec)](Completion<R> done) { done(create_window(spec)); };
    // The fallback covers a task dropped before it ran. It carries the same text create_window()
    // gives after shutdown(), so the caller sees one error for both.
    co_return co_await await_main<R>(main_, R(rt::err(std::string("Fenstersystem beendet"))), std::move(work));
}

asio::awaitable<bool> QtShell::window_exists(std::string label) {
    // Queued behind earlier calls, so the answer already reflects a build or destroy posted before
    // it.
    auto work = [this, label = std::move(label)](Completion<bool> done) { done(window(label) != nullptr); };
    co_return co_await await_main<bool>(main_, false, std::move(work));
}

void QtShell::show(std::string label) {
    with_window(std::move(label), [](ShellWindow& w) { w.show(); });
}

void QtShell::hide(std::string label) {
    with_window(std::move(label), [this](ShellWindow& w) { hide_now(w); });
}

void QtShell::hide_now(ShellWindow& w) {
    if (Tray::available()) return w.hide();
    // Minimised only once it is on the screen: a window minimised before the
    // X server has mapped it comes up normal where no window manager iconifies it.
    if (w.windowHandle() && w.windowHandle()->isExposed()) {
        // Said in the log: a user who finds no tray icon learns where the window went.
        rt::logger("kestavon_desktop_qt")->info("Fenster {} minimiert statt verborgen: kein Infobereich für das Symbol",
                                                w.label());
        return w.showMinimized();
    }
    // Not on the screen yet: the whole decision is made again after 50 ms, so a tray that has
    // appeared by then leads to a real hide. The QPointer ends the retries once the window is
    // deleted.
    QPointer<ShellWindow> later(&w);
    QTimer::singleShot(50, this, [this, later] {
        if (later) hide_now(*later);
    });
}

void QtShell::unminimize(std::string label) {
    with_window(std::move(label), [](ShellWindow& w) { w.unminimize(); });
}

void QtShell::set_focus(std::string label) {
    with_window(std::move(label), [](ShellWindow& w) { w.focus_now(); });
}

void QtShell::destroy(std::string label) {
    with_window(std::move(label), [](ShellWindow& w) { w.destroy_now(); });
}

void QtShell::exit(int code) {
    // Posted like the window calls, so work queued before it is carried out before the event loop
    // is told to end.
    main_.post([code] { QCoreApplication::exit(code); });
}

std::shared_ptr<FrameChannel> QtShell::frame_channel(std::string_view channel_arg_json) {
    // Goes straight to the frame channels on the caller's thread, without passing through the main
    // queue.
    return frames_->open_channel(channel_arg_json);
}

asio::awaitable<rt::Result<void, std::string>> QtShell::open_url(std::string url) {
    using R = rt::Result<void, std::string>;
    auto work = [url = std::move(url)](Completion<R> done) {
        // Tolerant: the addresses the command lets through may hold spaces
        // and other characters a strict parse refuses; they are encoded.
        const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                          QUrl::TolerantMode);
        if (!parsed.isValid()) {
            const QString why = parsed.errorString();
            return done(R(rt::err(why.isEmpty() ? std::string("ungültige Adresse") : why.toStdString())));
        }
        // Only web pages leave through here, whatever the caller checked.
        if (parsed.scheme() != QLatin1String("https"))
            return done(R(rt::err(std::string("keine https-Adresse"))));
        // True means only that the address was handed to the desktop; whether a browser then shows
        // it is not known here.
        if (!QDesktopServices::openUrl(parsed))
            return done(R(rt::err(
                std::string("kein Programm für Webadressen gefunden oder keines ließ sich starten"))));
        done(rt::ok<std::string>());
    };
    co_return co_await await_main<R>(main_, R(rt::err(std::string("Fenstersystem beendet"))),
                                     std::move(work));
}

bool QtShell::close_requested(const std::string& label) { return events_ && events_->on_close_requested(label); }

void QtShell::window_closed(const std::string& label) {
    // Everything kept under the label goes with the window. Without the last erase, a new window
    // of the same name would inherit the old one's reload waits.
    frames_->release(label);
    windows_.erase(label);
    reloads_.erase(label);
}

void QtShell::render_process_ended(const std::string& label, int status, int exit_code) {
    ShellWindow* w = window(label);
    if (stopping_ || !w) return;
    auto log = rt::logger("kestavon_desktop_qt");
    if (label.starts_with("session-")) {
        log->warn("Anzeige des Fensters {} {} (Code {}), die Session wird beendet", label,
                  termination_text(status), exit_code);
        return end_session_of_dead_window(*w);
    }
    // The page reads the state afresh when it starts, the open access
    // requests among it.
    auto [at, fresh] = reloads_.try_emplace(label, options_.timings.page_reloads);
    // With the default PageReloadTimings, a page that dies soon after every load waits 0, 1000,
    // 2000, 4000, 8000 and 16000 ms, then 30000 ms each time, as the doubled 32000 is capped.
    const auto wait = at->second.on_end(PageReloads::Clock::now());
    log->warn("Anzeige des Fensters {} {} (Code {}), die Seite wird in {} ms neu geladen", label,
              termination_text(status), exit_code, wait.count());
    // The window may be closed during the wait, hence the QPointer. Even a wait of 0 passes
    // through the event loop, so the page is not reopened from within the call that reported the
    // end.
    QPointer<ShellWindow> later(w);
    QTimer::singleShot(wait, this, [later] {
        if (later) later->web_page().reopen();
    });
}

// A session window's page cannot take its session up again: the session's
// frames went to the page that died. The window closes as if the user closed
// it, which ends the session, and a message says why.
void QtShell::end_session_of_dead_window(ShellWindow& w) {
    // The box has no parent, so it outlives the window it reports on; WA_DeleteOnClose frees it
    // once the user closes it.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Session beendet – KESTAVON"),
                                QStringLiteral("Die Anzeige der Session wurde unerwartet beendet. "
                                               "Die Session wurde getrennt."),
                                QMessageBox::Close);
    box->setInformativeText(w.windowTitle());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowIcon(app_icon());
    // The title is read before this point, as closing may end the window's life; w is not used
    // afterwards. The box is then shown without waiting for an answer, so the main thread carries
    // on.
    w.close();
    box->show();
}

void QtShell::command(std::string name, std::string args_json, CommandReply reply) {
    // The inner quotes make the reply a JSON string, not bare text.
    if (!events_) return reply(false, "\"Das Programm startet noch\"");
    events_->on_command(std::move(name), std::move(args_json), std::move(reply));
}

FrameChannels::Issued QtShell::issue_frame_channel(const std::string& label) { return frames_->issue(label); }

}  // namespace kestavon::desktop::qt
