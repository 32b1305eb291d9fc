#include "remote/x11_screen_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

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
    Visual* visual = nullptr;
    int depth = 0;

    bool shm_available = false;
    XShmSegmentInfo shm{};
    bool shm_attached = false;
    XImage* image = nullptr;  // the buffer every grab lands in
    int image_w = 0, image_h = 0;

    bool damage_available = false;
    int damage_event_base = 0;
    Damage damage = 0;
    XserverRegion damaged = 0;

    bool fixes_available = false;
    int fixes_event_base = 0;
    bool cursor_stale = true;  // the cursor changed since it was last looked at
    bool cursor_shown = true;

    // What the image buffer holds: the rectangle of the last grab and, when
    // that content equals a delivered picture, that picture's generation.
    bool image_valid = false;
    ScreenRect image_rect{};
    bool image_has_generation = false;
    std::uint64_t image_generation = 0;
    std::uint64_t next_generation = 1;
    // Rows (relative to the grabbed rectangle, end exclusive) that the last
    // damage fetch reported drawn; all rows without damage information.
    struct Rows {
        int first = 0, end = 0;
    } drawn_rows;

    void release_image() {
        if (image == nullptr) return;
        if (shm_attached) {
            XShmDetach(d, &shm);
            XSync(d, False);
            shmdt(shm.shmaddr);
            shm_attached = false;
        }
        XDestroyImage(image);  // for the shared image this frees only the header
        image = nullptr;
        image_valid = false;
    }

    // A buffer image for w × h pixels; shared memory where the server takes it.
    std::string prepare_image(ErrorTrap& trap, int w, int h) {
        if (image && image_w == w && image_h == h) return {};
        release_image();
        if (shm_available) {
            image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                    static_cast<unsigned>(w), static_cast<unsigned>(h));
            if (image) {
                shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
                if (shm.shmid >= 0) {
                    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
                    shm.readOnly = False;
                    if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
                        trap.clear();
                        XShmAttach(d, &shm);
                        bool attached = trap.sync();
                        trap.clear();
                        // Removed now, so the segment goes away with the last detach even after a crash.
                        shmctl(shm.shmid, IPC_RMID, nullptr);
                        if (attached) {
                            shm_attached = true;
                            image_w = w, image_h = h;
                            return {};
                        }
                        shmdt(shm.shmaddr);
                    } else {
                        shmctl(shm.shmid, IPC_RMID, nullptr);
                    }
                }
                image->data = nullptr;
                XDestroyImage(image);
                image = nullptr;
            }
            // A server that cannot share our memory (another host, another IPC
            // namespace) still answers plain image requests.
            shm_available = false;
        }
        const std::size_t bytes = std::size_t(w) * h * 4;
        char* data = static_cast<char*>(std::malloc(bytes));
        if (!data) return "kein Speicher für das Bild";
        image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, data,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
        if (!image) {
            std::free(data);
            return "XCreateImage fehlgeschlagen";
        }
        image_w = w, image_h = h;
        return {};
    }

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

    // Compares the rows [first, end) of the image with the reference.
    bool equals(const rt::SharedBytes& reference, int w, int h, Rows rows) const {
        const std::size_t row = std::size_t(w) * 4;
        if (reference.size() != row * h) return false;
        for (int y = rows.first; y < rows.end; ++y)
            if (std::memcmp(image->data + std::size_t(image->bytes_per_line) * y, reference.data() + row * y,
                            row) != 0)
                return false;
        return true;
    }

    rt::SharedBytes copy_out(int w, int h) const {
        const std::size_t row = std::size_t(w) * 4;
        std::vector<std::uint8_t> out(row * h);
        if (std::size_t(image->bytes_per_line) == row) {
            std::memcpy(out.data(), image->data, out.size());
        } else {
            for (int y = 0; y < h; ++y)
                std::memcpy(out.data() + row * y, image->data + std::size_t(image->bytes_per_line) * y, row);
        }
        return rt::SharedBytes(std::move(out));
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
    impl->visual = DefaultVisual(d, DefaultScreen(d));
    impl->depth = DefaultDepth(d, DefaultScreen(d));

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
            fmt::format("Bildformat nicht unterstützt: {} Bit je Pixel, Tiefe {}", bpp, impl->depth));

    impl->shm_available = XShmQueryExtension(d) == True;

    int error_base = 0;
    if (XFixesQueryExtension(d, &impl->fixes_event_base, &error_base)) {
        int major = 0, minor = 0;
        XFixesQueryVersion(d, &major, &minor);
        impl->fixes_available = major >= 2;  // regions and cursor notices
    }
    if (impl->fixes_available) XFixesSelectCursorInput(d, impl->root, XFixesDisplayCursorNotifyMask);
    if (impl->fixes_available && XDamageQueryExtension(d, &impl->damage_event_base, &error_base)) {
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
    if (!connection_->lost()) {
        ErrorTrap trap(impl_->d);
        impl_->release_image();
        if (impl_->damage) XDamageDestroy(impl_->d, impl_->damage);
        if (impl_->damaged) XFixesDestroyRegion(impl_->d, impl_->damaged);
        trap.sync();
    } else if (impl_->image) {
        // The server is gone; only our side of the buffer remains to free.
        if (impl_->shm_attached)
            shmdt(impl_->shm.shmaddr);
        else
            std::free(impl_->image->data);
        impl_->image->data = nullptr;
        XDestroyImage(impl_->image);
        impl_->image = nullptr;
    }
}

bool X11ScreenSource::uses_shared_memory() const {
    return impl_->shm_available;
}
bool X11ScreenSource::uses_damage() const {
    return impl_->damage_available;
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
    // Whether the image still holds what the caller last received: then the
    // damage alone tells what can differ from it.
    const bool image_holds_reference = request.has_reference && s.image_valid && s.image_rect == rect &&
                                       s.image_has_generation &&
                                       s.image_generation == request.reference_generation;
    if (image_holds_reference && !drawn && !request.force) {
        result.identical = true;
    } else {
        // Rows without damage cannot differ from the reference; a forced look
        // compares them all. Drawing between the damage fetch and the grab shows
        // up in the next fetch, so at worst it waits one attempt.
        Impl::Rows rows{0, h};
        if (image_holds_reference && !request.force && s.damage_available) rows = s.drawn_rows;
        // The damage is taken now: whatever fails below, the image no longer
        // stands for what the screen shows.
        s.image_valid = false;
        if (std::string e = s.prepare_image(trap, w, h); !e.empty()) return rt::err(std::move(e));
        trap.clear();
        bool ok = s.shm_attached
                      ? XShmGetImage(s.d, s.root, s.image, rect.left, rect.top, AllPlanes) == True
                      : XGetSubImage(s.d, s.root, rect.left, rect.top, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), AllPlanes, ZPixmap, s.image, 0, 0) != nullptr;
        if (!ok || trap.failed() || connection_->lost()) {
            if (connection_->lost()) return rt::err(std::string("Verbindung zum X-Server verloren"));
            return rt::err(
                std::string(s.shm_attached ? "XShmGetImage fehlgeschlagen" : "XGetImage fehlgeschlagen"));
        }
        s.image_valid = true;
        s.image_rect = rect;
        if (request.has_reference && s.equals(request.reference, w, h, rows)) {
            result.identical = true;
            s.image_has_generation = true;
            s.image_generation = request.reference_generation;
        } else {
            result.bytes = s.copy_out(w, h);
            result.generation = s.next_generation++;
            s.image_has_generation = true;
            s.image_generation = result.generation;
        }
    }
    result.pointer = s.sample_pointer();
    if (connection_->lost()) return rt::err(std::string("Verbindung zum X-Server verloren"));
    return result;
}

}  // namespace kestavon::remote::x11
