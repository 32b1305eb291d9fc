/*
 * Shows the notification-area icon and passes on what the user does with it: the menu entries go
 * to the ShellEvents object, clicks on the icon to the callback. The events object is held by
 * reference, so it must outlive the tray.
 */
#include "shell/qt/tray.h"

#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "shell/context/app_config.h"
#include "shell/qt/app_icon.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop::qt {

Tray::Tray(ShellEvents& events, std::function<void()> on_icon_click, QObject* parent)
    : QObject(parent), menu_(new QMenu()), icon_(new QSystemTrayIcon(app_icon(), this)) {
    open_ = menu_->addAction(QStringLiteral("KESTAVON öffnen"));
    quit_ = menu_->addAction(QStringLiteral("Beenden"));
    connect(open_, &QAction::triggered, this, [&events] { events.on_tray_open(); });
    connect(quit_, &QAction::triggered, this, [&events] { events.on_tray_quit(); });
    icon_->setContextMenu(menu_);
    icon_->setToolTip(QString::fromUtf8(context::kProductName.data(), static_cast<qsizetype>(context::kProductName.size())));
    // A right click arrives as Context and is left out, so it opens the menu without also running
    // the callback.
    connect(icon_, &QSystemTrayIcon::activated, this, [click = std::move(on_icon_click)](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick || why == QSystemTrayIcon::MiddleClick)
            click();
    });
    icon_->show();
}

Tray::~Tray() {
    // setContextMenu() does not take ownership and the menu has no parent, so it is deleted here,
    // after the icon that uses it.
    icon_->hide();
    delete icon_;
    delete menu_;
}

bool Tray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace kestavon::desktop::qt
