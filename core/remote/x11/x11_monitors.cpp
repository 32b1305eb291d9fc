/*
 * Turns the X server's monitor layout into MonitorRecords. A version query picks the path: from
 * RandR 1.5 on, the server's monitor list is read, otherwise the root window's attributes yield a
 * single record. Both paths build their records with make_record, under one ErrorTrap that covers
 * the requests of the whole call.
 */
#include "remote/x11/x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include <memory>

#include "remote/x11/x11_connection.h"

namespace kestavon::remote::x11 {
namespace {

// The right and bottom edges are exclusive: x 1920 with w 1280 gives left 1920, right 3200. A
// negative size becomes 0 instead of wrapping to a huge unsigned width.
MonitorRecord make_record(std::uint32_t index, std::string name, int x, int y, int w, int h, bool primary) {
    MonitorRecord r;
    r.name = name.empty() ? fmt::format("Monitor {}", index + 1) : std::move(name);
    r.index = index;
    r.left = x;
    r.top = y;
    r.right = x + w;
    r.bottom = y + h;
    r.width = static_cast<std::uint32_t>(w > 0 ? w : 0);
    r.height = static_cast<std::uint32_t>(h > 0 ? h : 0);
    r.scale = 1.0f;
    r.primary = primary;
    return r;
}

bool has_randr_monitors(Display* d) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &event_base, &error_base)) return false;
    if (!XRRQueryVersion(d, &major, &minor)) return false;
    // Monitor lists came with RandR 1.5, so 1.4 takes the root window path while 1.5 and 2.0 pass.
    return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

rt::Result<std::vector<MonitorRecord>, std::string> list_monitors(Display* d) {
    ErrorTrap trap(d);
    const Window root = DefaultRootWindow(d);
    std::vector<MonitorRecord> out;

    if (!has_randr_monitors(d)) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, root, &attrs) || !trap.sync())
            return rt::err(std::string("kein Monitor gefunden"));
        out.push_back(make_record(0, {}, 0, 0, attrs.width, attrs.height, true));
        return out;
    }

    int count = 0;
    // Frees the list on each return path; a null list is never passed to XRRFreeMonitors.
    const std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> owned(
        XRRGetMonitors(d, root, True, &count), &XRRFreeMonitors);
    const XRRMonitorInfo* monitors = owned.get();
    // A null list with a count of 0 is not a failed call; it skips the loop and ends at the empty
    // check.
    if (!trap.sync() || (monitors == nullptr && count != 0))
        return rt::err(std::string("XRRGetMonitors fehlgeschlagen"));
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        std::string name;
        if (m.name != 0) {
            if (char* text = XGetAtomName(d, m.name)) {
                name = text;
                XFree(text);
            }
        }
        out.push_back(make_record(static_cast<std::uint32_t>(out.size()), std::move(name), m.x, m.y, m.width,
                                  m.height, m.primary != 0));
    }
    trap.sync();  // a failed name lookup only costs the name
    if (out.empty()) return rt::err(std::string("kein Monitor gefunden"));
    return out;
}

}  // namespace kestavon::remote::x11
