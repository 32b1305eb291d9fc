/*
 * Keeps a web page on the app's own origin and steers how it is loaded. open() remembers the
 * wanted address and loads a blank document first; the loadFinished signals then carry opening_
 * from Blank to Page to None, and the history is cleared at the end. Leaving the origin is refused
 * before a navigation starts, and if the address changes to a foreign one all the same, the
 * remembered page is opened again. Of the permissions a page can ask for, only audio and video
 * capture is granted, and only to the app's origin.
 */
#include "shell/qt/web_page.h"

#include <QtNetwork/QAuthenticator>
#include <QtWebEngineCore/QWebEngineCertificateError>
#include <QtWebEngineCore/QWebEngineFileSystemAccessRequest>
#include <QtWebEngineCore/QWebEngineFullScreenRequest>
#include <QtWebEngineCore/QWebEngineHistory>
#include <QtWebEngineCore/QWebEngineQuotaRequest>
#include <QtWebEngineCore/QWebEngineRegisterProtocolHandlerRequest>

#include "runtime/logging.h"
#include "shell/context/app_config.h"
#include "shell/qt/asset_scheme.h"

namespace kestavon::desktop::qt {
namespace {

std::shared_ptr<spdlog::logger> log() { return rt::logger("kestavon_desktop_qt::page"); }

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

bool is_app_url(const QUrl& url) {
    return url.scheme() == qs(context::kScheme) && url.host() == qs(context::kHost) && url.port() == -1 &&
           url.userInfo().isEmpty();
}

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &WebPage::answer_permission);
    connect(this, &QWebEnginePage::urlChanged, this, &WebPage::on_url_changed);
    connect(this, &QWebEnginePage::loadFinished, this, &WebPage::on_load_finished);
    connect(this, &QWebEnginePage::certificateError, this,
            [](QWebEngineCertificateError error) { error.rejectCertificate(); });
    // Assigning an empty QAuthenticator is Qt's way to cancel the request, so no login is offered;
    // the proxy handler below does the same.
    connect(this, &QWebEnginePage::authenticationRequired, this,
            [](const QUrl&, QAuthenticator* auth) { *auth = QAuthenticator(); });
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [](const QUrl&, QAuthenticator* auth, const QString&) { *auth = QAuthenticator(); });
    connect(this, &QWebEnginePage::quotaRequested, this, [](QWebEngineQuotaRequest r) { r.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest r) { r.reject(); });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest r) { r.reject(); });
    connect(this, &QWebEnginePage::selectClientCertificate, this,
            [](QWebEngineClientCertificateSelection s) { s.selectNone(); });
}

// The rule holds for subframes and for every kind of navigation, as the type is ignored.
bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    if (is_app_url(url)) return true;
    log()->warn("Navigation aus der App heraus verhindert (Schema {}, Hauptrahmen {})",
                url.scheme().toStdString(), is_main_frame);
    return false;
}

void WebPage::open(const QUrl& page) {
    home_ = page;
    opening_ = Opening::Blank;
    setUrl(blank_document_url());
}

// Before the first open() there is no address to go back to, and the call does nothing.
void WebPage::reopen() {
    if (home_.isValid()) open(home_);
}

void WebPage::on_load_finished() {
    // A failed or overtaken load ends the step as well; the page is loaded either way.
    switch (opening_) {
        case Opening::None: return;
        case Opening::Blank:
            // The step is advanced before setUrl(), so the end of the second load finds Page even
            // if it were signalled during the call.
            opening_ = Opening::Page;
            setUrl(home_);
            return;
        case Opening::Page:
            opening_ = Opening::None;
            // clear() keeps the current entry and drops the blank document before it, so the page
            // cannot go back there. Later loads, such as a reload, find None and leave the history
            // alone.
            history()->clear();
            return;
    }
}

void WebPage::on_url_changed(const QUrl& url) {
    // The blank document has an app address and passes here, so the first step of open() does not
    // start it over.
    if (url.isEmpty() || is_app_url(url) || !home_.isValid()) return;
    log()->warn("Seite hat die App verlassen (Schema {}), zurück zur App", url.scheme().toStdString());
    open(home_);
}

// Returning null tells the engine that no window is opened, whatever type the page asked for.
QWebEnginePage* WebPage::createWindow(WebWindowType) {
    log()->warn("Neues Fenster der Seite verhindert");
    return nullptr;
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
    auto text = message.toStdString();
    auto where = source.toStdString() + ":" + std::to_string(line);
    if (level == ErrorMessageLevel) log()->warn("Seite: {} ({})", text, where);
    else log()->debug("Seite: {} ({})", text, where);
}

void WebPage::answer_permission(const QUrl& origin, Feature feature) {
    bool grant = false;
    switch (feature) {
        case MediaAudioCapture:
        case MediaVideoCapture:
        case MediaAudioVideoCapture: grant = is_app_url(origin); break;
        default: grant = false; break;
    }
    // A refusal is set as well as a grant, since the page's request would otherwise stay
    // unanswered.
    setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
    log()->info("Berechtigung {} für die Seite {}", static_cast<int>(feature), grant ? "erteilt" : "verweigert");
}

}  // namespace kestavon::desktop::qt
