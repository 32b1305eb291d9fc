#pragma once

#include <string>
#include <vector>

#include "remote/monitor.h"
#include "runtime/result.h"

typedef struct _XDisplay Display;

namespace kestavon::remote::x11 {

// The active monitors of the default screen as XRandR lists them (including
// monitors defined with `xrandr --setmonitor`), in its order. Without RandR 1.5
// the whole root window is the one primary monitor. An empty name becomes
// "Monitor {position + 1}". Errors: "kein Monitor gefunden" and
// "XRRGetMonitors fehlgeschlagen".
rt::Result<std::vector<MonitorRecord>, std::string> list_monitors(Display* display);

}  // namespace kestavon::remote::x11
