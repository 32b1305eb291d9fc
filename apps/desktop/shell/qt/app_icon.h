#pragma once
// The program's icon, drawn like the page's favicon: a dark rounded square
// holding a screen with three rising bars. Every window and the tray use it.

#include <QtGui/QIcon>

namespace kestavon::desktop::qt {

QIcon app_icon();

}  // namespace kestavon::desktop::qt
