#pragma once
// The notification-area icon with its menu "KESTAVON öffnen" / "Beenden".
//
// Qt's status-notifier tray reports a click as a single activation and no
// double click, so any click on the icon shows the main window and gives it
// the focus (what a double click does where one is reported).

#include <QtCore/QObject>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kestavon::desktop {
class ShellEvents;
}

namespace kestavon::desktop::qt {

class Tray : public QObject {
public:
    Tray(ShellEvents& events, std::function<void()> on_icon_click, QObject* parent);
    ~Tray() override;

    // Whether the desktop shows tray icons now; without one, hiding a
    // window would leave the program unreachable.
    static bool available();

    QSystemTrayIcon& icon() { return *icon_; }
    QAction& open_action() { return *open_; }
    QAction& quit_action() { return *quit_; }

private:
    QMenu* menu_;
    QAction* open_;
    QAction* quit_;
    QSystemTrayIcon* icon_;
};

}  // namespace kestavon::desktop::qt
