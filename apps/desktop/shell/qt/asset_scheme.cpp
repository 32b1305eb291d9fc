/*
 * Serves the frontend to the web engine under the program's own URL scheme, straight from the
 * asset set. register_app_scheme must run before the application object and the web engine exist;
 * requestStarted then answers each request with an asset, the blank document or a failure code. A
 * reply's data lives in a buffer owned by its job.
 */
#include "shell/qt/asset_scheme.h"

#include <QtCore/QBuffer>
#include <QtWebEngineCore/QWebEngineUrlRequestJob>
#include <QtWebEngineCore/QWebEngineUrlScheme>

#include "shell/context/app_config.h"
#include "runtime/logging.h"

namespace kestavon::desktop::qt {
namespace {

// Outside the frontend's paths: its files come from the build and none starts with a dot.
constexpr QLatin1String kBlankPath("/.blank");
// The policy forbids the blank page to load anything.
constexpr char kBlankDocument[] =
    "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'\">"
    "</head><body></body></html>";

void reply_with(QWebEngineUrlRequestJob* job, const QByteArray& type, const char* data, qsizetype size) {
    // The engine reads the reply after this function has returned. setData copies the bytes, so
    // the caller's may go, and the job as parent deletes the buffer.
    auto* buffer = new QBuffer(job);
    buffer->setData(data, size);
    buffer->open(QIODevice::ReadOnly);
    job->reply(type, buffer);
}

}  // namespace

QUrl blank_document_url() {
    return QUrl(QString::fromUtf8(context::kOrigin.data(), static_cast<qsizetype>(context::kOrigin.size())) +
                kBlankPath);
}

void register_app_scheme() {
    QWebEngineUrlScheme scheme(QByteArray(context::kScheme.data(), static_cast<qsizetype>(context::kScheme.size())));
    // Host syntax means URLs carry a host but no port, so the origin is the scheme and host alone.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    // Secure: a secure context (media devices, WebCodecs); CORS-enabled: module
    // scripts load from it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetScheme::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // Methods other than GET, HEAD included, are denied. kHost is read up to its terminating zero,
    // so it must stay zero-terminated.
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(context::kHost.data())) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // sizeof counts the string's closing zero, which must not be sent.
    if (url.path(QUrl::FullyEncoded) == kBlankPath)
        return reply_with(job, QByteArrayLiteral("text/html"), kBlankDocument, sizeof kBlankDocument - 1);
    // The path is passed on percent-encoded; a %2F is not turned into a separator here.
    const context::AssetEntry* entry = context::resolve_request(assets_, url.path(QUrl::FullyEncoded).toStdString());
    if (!entry) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto bytes = context::AssetSet::read(*entry);
    if (!bytes) {
        rt::logger("kestavon_desktop_qt::assets")
            ->error("{}: {}", entry->key, context::asset_error_text(bytes.error()));
        // The asset is known but could not be read, so this is reported differently from an
        // unknown path, and the cause goes to the log.
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    auto type = context::content_type(entry->key, *bytes);
    reply_with(job, QByteArray(type.data(), static_cast<qsizetype>(type.size())),
               reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
}

}  // namespace kestavon::desktop::qt
