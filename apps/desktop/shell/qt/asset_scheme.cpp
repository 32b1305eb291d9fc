#include "shell/qt/asset_scheme.h"

#include <QtCore/QBuffer>
#include <QtWebEngineCore/QWebEngineUrlRequestJob>
#include <QtWebEngineCore/QWebEngineUrlScheme>

#include "shell/context/app_config.h"
#include "runtime/logging.h"

namespace kestavon::desktop::qt {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(QByteArray(context::kScheme.data(), static_cast<qsizetype>(context::kScheme.size())));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    // Secure: a secure context (media devices, WebCodecs); CORS-enabled: module
    // scripts load from it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetScheme::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(context::kHost.data())) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const context::AssetEntry* entry = context::resolve_request(assets_, url.path(QUrl::FullyEncoded).toStdString());
    if (!entry) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto bytes = context::AssetSet::read(*entry);
    if (!bytes) {
        rt::logger("kestavon_desktop_qt::assets")
            ->error("{}: {}", entry->key, context::asset_error_text(bytes.error()));
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    auto type = context::content_type(entry->key, *bytes);
    auto* buffer = new QBuffer(job);
    buffer->setData(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
}

}  // namespace kestavon::desktop::qt
