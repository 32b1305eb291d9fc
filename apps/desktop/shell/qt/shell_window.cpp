#include "shell/qt/shell_window.h"

#include <QtGui/QCloseEvent>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineCore/QWebEngineFullScreenRequest>

#include "shell/context/app_config.h"
#include "shell/qt/bridge.h"
#include "shell/qt/web_page.h"
#include "shell/qt/window_host.h"

namespace kestavon::desktop::qt {

ShellWindow::ShellWindow(const WindowSpec& spec, QWebEngineProfile* profile, WindowHost& host)
    : label_(spec.label), host_(host) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QString::fromStdString(spec.label));
    page_ = new WebPage(profile, this);
    QColor background(QRgb(context::kBackgroundRgb));
    page_->setBackgroundColor(background);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, background);
    setPalette(palette);
    setAutoFillBackground(true);
    setPage(page_);
    channel_ = new QWebChannel(this);
    bridge_ = new Bridge(*this, host_);
    channel_->registerObject(QStringLiteral("kestavon"), bridge_);
    page_->setWebChannel(channel_);
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                // A window on its way out takes its page's process with it.
                if (!destroying_ && !closed_)
                    host_.render_process_ended(label_, static_cast<int>(status), exit_code);
            });
    connect(page_, &QWebEnginePage::fullScreenRequested, this,
            [this](QWebEngineFullScreenRequest request) { on_fullscreen_request(std::move(request)); });
    setWindowTitle(QString::fromStdString(spec.title));
    setMinimumSize(spec.min_width, spec.min_height);
    resize(spec.width, spec.height);
}

ShellWindow::~ShellWindow() {
    if (!closed_) host_.window_closed(label_);
}

void ShellWindow::destroy_now() {
    destroying_ = true;
    close();
}

void ShellWindow::closeEvent(QCloseEvent* event) {
    if (!destroying_ && host_.close_requested(label_)) {
        event->ignore();
        return;
    }
    event->accept();
    if (!closed_) {
        closed_ = true;
        host_.window_closed(label_);
    }
}

void ShellWindow::set_fullscreen(bool on) {
    if (on == isFullScreen()) return;
    if (on) {
        before_fullscreen_ = windowState() & ~Qt::WindowFullScreen;
        showFullScreen();
    } else {
        setWindowState(before_fullscreen_);
        show();
    }
}

void ShellWindow::on_fullscreen_request(QWebEngineFullScreenRequest request) {
    if (!is_app_url(request.origin())) return request.reject();
    set_fullscreen(request.toggleOn());
    request.accept();
}

void ShellWindow::focus_now() {
    raise();
    activateWindow();
}

void ShellWindow::unminimize() {
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
}

}  // namespace kestavon::desktop::qt
