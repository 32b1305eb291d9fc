#pragma once
// SIGTERM, SIGINT and SIGHUP (a log-out, `kill`, Ctrl+C in a terminal) end the
// program the way the tray's "Beenden" does: the event loop returns and the
// program leaves in order, its web storage written, instead of being cut off
// mid-write by the signal's default action.

#include <functional>

class QObject;

namespace kestavon::desktop::qt {

// From the main thread, once the application exists. `on_stop` runs on the
// main thread with the signal's number. A second signal while the first is
// handled takes the default action, so a program that no longer answers can
// still be ended the same way.
void handle_stop_signals(QObject* parent, std::function<void(int)> on_stop);

}  // namespace kestavon::desktop::qt
