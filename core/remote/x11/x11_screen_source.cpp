#include "remote/x11/x11_screen_source.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>

#include "remote/x11/x11_image_pool.h"

namespace kestavon::remote::x11 {
namespace {

bool intersects(const XRectangle& r, const ScreenRect& s) {
    return r.x < s.right && s.left < r.x + r.width && r.y < s.bottom && s.top < r.y + r.height;
}

bool bgrx_layout(const XImage* image) {
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
           image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

}  // namespace

struct X11ScreenSource::Impl {
    const Connection* connection = nullptr;  // after a break, no further calls
    Display* d = nullptr;
    Window root = 0;

    // Where the grabs land; the pictures delivered are views of its images.
    std::optional<ImagePool> pool;

    bool damage_available = false;
    Damage damage = 0;
    XserverRegion damaged = 0;

    bool fixes_available = false;
    int fixes_event_base = 0;
    bool cursor_stale = true;  // the cursor changed since it was last looked at
    bool cursor_shown = true;

    // What the last grab saw: its rectangle and, when that content equals a
    // delivered picture, that picture's generation. Damage since then tells
    // what the screen can have changed against it.
    bool seen_valid = false;
    ScreenRect seen_rect{};
    std::uint64_t seen_generation = 0;
    std::uint64_t next_generation = 1;
    // Rows (relative to the grabbed rectangle, end exclusive) that the last
    // damage fetch reported drawn; all rows without damage information.
    struct Rows {
        int first = 0, end = 0;
    } drawn_rows;

    // Reads the events that arrived (damage and cursor notices), then takes the
    // damage collected so far; true when any of it touches `rect`. The rows of
    // `rect` it touches are left in drawn_rows.
    bool drawn_since_last_look(const ScreenRect& rect) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (fixes_available && ev.type == fixes_event_base + XFixesCursorNotify) cursor_stale = true;
        }
        drawn_rows = {0, rect.bottom - rect.top};
        if (!damage_available || connection->lost()) return true;
        XDamageSubtract(d, damage, None, damaged);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(d, damaged, &count);
        bool hit = false;
        int first = rect.bottom, last = rect.top;
        for (int i = 0; i < count; ++i) {
            if (!intersects(rects[i], rect)) continue;
            hit = true;
            first = std::min<int>(first, rects[i].y);
            last = std::max<int>(last, rects[i].y + rects[i].height);
        }
        if (rects) XFree(rects);
        if (hit) drawn_rows = {std::max(first, rect.top) - rect.top, std::min(last, rect.bottom) - rect.top};
        return hit;
    }

    bool cursor_is_shown() {
        if (!fixes_available) return true;
        if (!cursor_stale) return cursor_shown;
        XFixesCursorImage* cursor = XFixesGetCursorImage(d);
        if (!cursor) return true;
        bool any = false;
        // Each pixel is one 32-bit ARGB value held in an unsigned long.
        const std::size_t n = std::size_t(cursor->width) * cursor->height;
        for (std::size_t i = 0; i < n && !any; ++i) any = ((cursor->pixels[i] >> 24) & 0xff) != 0;
        XFree(cursor);
        cursor_shown = any;
        cursor_stale = false;
        return cursor_shown;
    }

    PointerSample sample_pointer() {
        PointerSample p;
        Window root_return = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        p.on_screen = XQueryPointer(d, root, &root_return, &child, &rx, &ry, &wx, &wy, &mask) == True;
        p.x = rx;
        p.y = ry;
        if (!connection->lost()) p.shown = cursor_is_shown();
        return p;
    }

    // Compares the rows [first, end) of the grabbed image with the reference.
    bool equals(const rt::SharedBytes& reference, const ImagePool::Image& image, int w, int h,
                Rows rows) const {
        const std::size_t row = std::size_t(w) * 4;
        if (reference.size() != row * h) return false;
        for (int y = rows.first; y < rows.end; ++y)
            if (std::memcmp(pool->row(image, y), reference.data() + row * y, row) != 0) return false;
        return true;
    }
};

rt::Result<std::unique_ptr<X11ScreenSource>, std::string> X11ScreenSource::create(
    std::unique_ptr<Connection> connection) {
    auto impl = std::make_unique<Impl>();
    Display* d = connection->display();
    ErrorTrap trap(d);
    impl->connection = connection.get();
    impl->d = d;
    impl->root = DefaultRootWindow(d);
    const int depth = DefaultDepth(d, DefaultScreen(d));

    // The layout check uses a one-pixel image of the root's own format.
    XImage* probe = XGetImage(d, impl->root, 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!trap.sync() || probe == nullptr) {
        if (probe) XDestroyImage(probe);
        return rt::err(std::string("XGetImage fehlgeschlagen"));
    }
    bool layout_ok = bgrx_layout(probe);
    int bpp = probe->bits_per_pixel;
    XDestroyImage(probe);
    if (!layout_ok)
        return rt::err(
            fmt::format("Bildformat nicht unterstützt: {} Bit je Pixel, Tiefe {}", bpp, depth));

    impl->pool.emplace(*connection, XShmQueryExtension(d) == True);

    int error_base = 0, damage_event_base = 0;
    if (XFixesQueryExtension(d, &impl->fixes_event_base, &error_base)) {
        int major = 0, minor = 0;
        XFixesQueryVersion(d, &major, &minor);
        impl->fixes_available = major >= 2;  // regions and cursor notices
    }
    if (impl->fixes_available) XFixesSelectCursorInput(d, impl->root, XFixesDisplayCursorNotifyMask);
    if (impl->fixes_available && XDamageQueryExtension(d, &damage_event_base, &error_base)) {
        impl->damage = XDamageCreate(d, impl->root, XDamageReportNonEmpty);
        impl->damaged = XFixesCreateRegion(d, nullptr, 0);
        impl->damage_available = trap.sync();
        trap.clear();
    }
    return std::unique_ptr<X11ScreenSource>(new X11ScreenSource(std::move(connection), std::move(impl)));
}

X11ScreenSource::X11ScreenSource(std::unique_ptr<Connection> connection, std::unique_ptr<Impl> impl)
    : connection_(std::move(connection)), impl_(std::move(impl)) {}

X11ScreenSource::~X11ScreenSource() {
    // Pictures still held keep their pixels; the server lets go of them here.
    impl_->pool.reset();
    if (!connection_->lost()) {
        ErrorTrap trap(impl_->d);
        if (impl_->damage) XDamageDestroy(impl_->d, impl_->damage);
        if (impl_->damaged) XFixesDestroyRegion(impl_->d, impl_->damaged);
        trap.sync();
    }
}

bool X11ScreenSource::uses_shared_memory() const {
    return impl_->pool->uses_shared_memory();
}
std::size_t X11ScreenSource::images_held() const {
    return impl_->pool->size();
}
bool X11ScreenSource::uses_damage() const {
    return impl_->damage_available;
}
int X11ScreenSource::change_hint() const {
    return impl_->damage_available ? ConnectionNumber(impl_->d) : -1;
}

rt::Result<Grab, std::string> X11ScreenSource::grab(const GrabRequest& request) {
    Impl& s = *impl_;
    const ScreenRect& rect = request.rect;
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (w <= 0 || h <= 0) return rt::err(std::string("Monitor ohne Fläche"));
    if (connection_->lost()) return rt::err(std::string("Verbindung zum X-Server verloren"));

    ErrorTrap trap(s.d);
    const bool drawn = s.drawn_since_last_look(rect);
    if (connection_->lost()) return rt::err(std::string("Verbindung zum X-Server verloren"));
    Grab result;
    // Whether the last grab saw what the caller last received: then the damage
    // alone tells what can differ from it.
    const bool saw_reference = request.has_reference && s.seen_valid && s.seen_rect == rect &&
                               s.seen_generation == request.reference_generation;
    if (saw_reference && !drawn && !request.force) {
        result.identical = true;
    } else {
        // Rows without damage cannot differ from the reference; a forced look
        // compares them all. Drawing between the damage fetch and the grab shows
        // up in the next fetch, so at worst it waits one attempt.
        Impl::Rows rows{0, h};
        if (saw_reference && !request.force && s.damage_available) rows = s.drawn_rows;
        // The damage is taken now: whatever fails below, the last grab no
        // longer stands for what the screen shows.
        s.seen_valid = false;
        auto grabbed = s.pool->grab(trap, rect);
        if (!grabbed) {
            if (connection_->lost()) return rt::err(std::string("Verbindung zum X-Server verloren"));
            return rt::err(std::move(grabbed).error());
        }
        ImagePool::Image& image = *grabbed.value();
        s.seen_valid = true;
        s.seen_rect = rect;
        if (request.has_reference && s.equals(request.reference, image, w, h, rows)) {
            result.identical = true;
            s.seen_generation = request.reference_generation;
        } else {
            result.bytes = s.pool->picture(image);
            result.generation = s.next_generation++;
            s.seen_generation = result.generation;
        }
    }
    result.pointer = s.sample_pointer();
    if (connection_->lost()) return rt::err(std::string("Verbindung zum X-Server verloren"));
    // Notices that came in with the replies wait in Xlib's queue, no longer
    // on the connection, where a waiting capturer would look for them.
    result.drawn_since = s.damage_available && XEventsQueued(s.d, QueuedAlready) > 0;
    return result;
}

}  // namespace kestavon::remote::x11
