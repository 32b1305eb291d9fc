#pragma once
// The secure custom scheme kestavon://app/ that serves the embedded frontend
// from memory. register_app_scheme() must run before the QApplication exists.

#include <QtCore/QUrl>
#include <QtWebEngineCore/QWebEngineUrlSchemeHandler>

#include "shell/context/asset_set.h"

namespace kestavon::desktop::qt {

void register_app_scheme();

// An empty document of our origin, whatever the frontend holds; it may run
// and load nothing.
QUrl blank_document_url();

class AssetScheme : public QWebEngineUrlSchemeHandler {
public:
    AssetScheme(const context::AssetSet& assets, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const context::AssetSet& assets_;
};

}  // namespace kestavon::desktop::qt
