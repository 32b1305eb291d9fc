/*
 * Draws test content on one X display and reads pixels back from another, both through Xlib.
 * ScreenReader copies a rectangle of the root window through a shared memory image, and
 * calibration and change counting are built on its grabs. Typist owns a full-screen window for
 * glyphs and markers; calibrate draws two markers with it and derives the Mapping from where they
 * turn up. The looping classes open their display in the constructor, so ok() is settled on
 * return, then leave the connection to their own thread, which the destructor stops and joins.
 */
#include "x11_screens.h"

#include "panorama.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

// Last: Xlib's macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace kestavon::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An XImage in shared memory of a fixed size.
struct ShmImage {
    Display* d = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo info{};

    // Any failure handled here ends with image null, which is what ok() reports. The display is
    // borrowed and has to outlive this object.
    ShmImage(Display* display, int w, int h) : d(display) {
        const int screen = DefaultScreen(d);
        image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap,
                                nullptr, &info, unsigned(w), unsigned(h));
        if (!image) return;
        // Sized by bytes_per_line, not by width times 4, because rows may be padded. IPC_PRIVATE
        // gives a new segment each time.
        info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
        if (info.shmid < 0) {
            release();
            return;
        }
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        // The server needs write access, since XShmGetImage has it fill the segment.
        info.readOnly = False;
        const bool attached = XShmAttach(d, &info);
        // Waits until the server has handled the attach. The removal in the next step must not
        // overtake it, or the server could find no segment to attach.
        XSync(d, False);
        shmctl(info.shmid, IPC_RMID, nullptr);  // gone once both sides detach
        if (!attached) release();
    }
    ~ShmImage() { release(); }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;
    bool ok() const { return image != nullptr; }
    // Treats a row as 32-bit pixels, so the display's images must use 4 bytes per pixel.
    std::uint32_t* row(int y) const {
        return reinterpret_cast<std::uint32_t*>(image->data + std::size_t(image->bytes_per_line) * y);
    }

private:
    // The server lets go of the segment before this process unmaps it. Setting image to null makes
    // a second call return at once, as when the constructor has released and the destructor
    // follows.
    void release() {
        if (!image) return;
        if (info.shmaddr) {
            XShmDetach(d, &info);
            XSync(d, False);
            shmdt(info.shmaddr);
            info.shmaddr = nullptr;
        }
        image->data = nullptr;
        XDestroyImage(image);
        image = nullptr;
    }
};

// Replaces Xlib's default handler, which ends the process on a protocol error. The handler is set
// for the whole process, not for one connection.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

// Loose bounds, so the marker is still found when its colour arrives altered. kMarker (224, 24,
// 224) passes; kPaper fails with its green of 244.
bool magenta(std::uint32_t p) {
    return ((p >> 16) & 0xff) > 150 && ((p >> 8) & 0xff) < 100 && (p & 0xff) > 150;
}

}  // namespace

// ---- reading a display ----

struct ScreenReader::Impl {
    Display* d = nullptr;
    std::unique_ptr<ShmImage> image;
    // The size the cached image was made for; grab compares it with the request.
    int w = 0, h = 0;
};

ScreenReader::ScreenReader(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->d = XOpenDisplay(display.c_str());
}

ScreenReader::~ScreenReader() {
    // Must go before the display is closed, because releasing the image still talks to the server.
    impl_->image.reset();
    if (impl_->d) XCloseDisplay(impl_->d);
}

bool ScreenReader::ok() const {
    return impl_->d != nullptr;
}

// Keeps the shared image between calls and makes a new one only when the size changes, so polling
// one spot sets up shared memory once. The rectangle must lie within the screen.
std::vector<std::uint32_t> ScreenReader::grab(const Rect& r) {
    if (!impl_->d || r.w <= 0 || r.h <= 0) return {};
    if (!impl_->image || impl_->w != r.w || impl_->h != r.h) {
        impl_->image = std::make_unique<ShmImage>(impl_->d, r.w, r.h);
        impl_->w = r.w, impl_->h = r.h;
        if (!impl_->image->ok()) {
            impl_->image.reset();
            return {};
        }
    }
    if (!XShmGetImage(impl_->d, DefaultRootWindow(impl_->d), impl_->image->image, r.x, r.y, AllPlanes))
        return {};
    std::vector<std::uint32_t> px(std::size_t(r.w) * r.h);
    // Copied row by row to drop any padding: the result has exactly r.w pixels per row.
    for (int y = 0; y < r.h; ++y)
        std::memcpy(&px[std::size_t(y) * r.w], impl_->image->row(y), std::size_t(r.w) * 4);
    return px;
}

void dump_screen(ScreenReader& screen, const std::string& path) {
    const auto px = screen.grab({0, 0, kScreenWidth, kScreenHeight});
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << kScreenWidth << " " << kScreenHeight << "\n255\n";
    for (const auto p : px) {
        // Pixels are 0xRRGGBB in an integer, while P6 wants the bytes in the order red, green,
        // blue.
        const char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
        out.write(rgb, 3);
    }
}

// A channel has to differ by more than 64; exactly 64 does not count. For kPaper against kInk the
// lowest byte already decides: 240 - 36 = 204. The top byte is ignored.
bool differs(std::uint32_t a, std::uint32_t b) {
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xff) - int((b >> s) & 0xff)) > 64) return true;
    return false;
}

// Grabs of different size, or empty ones, count as 0 changes, so a failed grab looks the same as a
// still picture.
int changed_pixels(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += differs(a[i], b[i]);
    return n;
}

// ---- typing ----

struct Typist::Impl {
    Display* d = nullptr;
    Window w = 0;
    GC ink{}, paper{}, marker{};
};

Typist::Typist(const std::string& display) : impl_(std::make_unique<Impl>()) {
    Display* d = impl_->d = XOpenDisplay(display.c_str());
    if (!d) return;
    XSetWindowAttributes attrs{};
    // Keeps a window manager from framing, moving or resizing the window, so window and screen
    // coordinates agree.
    attrs.override_redirect = True;
    attrs.background_pixel = kPaper;
    impl_->w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kScreenWidth, kScreenHeight, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    impl_->ink = XCreateGC(d, impl_->w, 0, nullptr);
    XSetForeground(d, impl_->ink, kInk);
    impl_->paper = XCreateGC(d, impl_->w, 0, nullptr);
    XSetForeground(d, impl_->paper, kPaper);
    impl_->marker = XCreateGC(d, impl_->w, 0, nullptr);
    XSetForeground(d, impl_->marker, kMarker);
}

Typist::~Typist() {
    Display* d = impl_->d;
    if (!d) return;
    XFreeGC(d, impl_->ink);
    XFreeGC(d, impl_->paper);
    XFreeGC(d, impl_->marker);
    XDestroyWindow(d, impl_->w);
    XCloseDisplay(d);
}

bool Typist::ok() const {
    return impl_->d != nullptr;
}

// Needs ok(). The window is mapped before drawing, as drawing into an unmapped window is lost.
// Glyph codes come from the position, so the page is the same every time; the glyphs go out
// unsynced, with one XSync at the end.
void Typist::show() {
    XMapRaised(impl_->d, impl_->w);
    for (int y = 40; y < kScreenHeight / 2; y += kCellH + 4)
        for (int x = 40; x < kScreenWidth - 40; x += kCellW) glyph(x, y, unsigned(x * 31 + y * 17), false);
    XSync(impl_->d, False);
}

void Typist::hide() {
    XUnmapWindow(impl_->d, impl_->w);
    XSync(impl_->d, False);
}

// The code's bits choose the strokes. Code 57 = 32 + 16 + 8 + 1 draws all four, the most the array
// holds; code 56 is divisible by 7 and draws nothing.
void Typist::glyph(int x, int y, unsigned code, bool sync) {
    if (code % 7 == 0) return;  // a space
    // A few strokes per glyph, picked by its code: stems, bars, a dot.
    XRectangle strokes[4];
    int n = 0;
    strokes[n++] = {short(x + 1 + code % 3), short(y + 4), 2, kCellH - 8};
    if (code & 8) strokes[n++] = {short(x + 1), short(y + 4), kCellW - 3, 2};
    if (code & 16) strokes[n++] = {short(x + 1), short(y + kCellH / 2), kCellW - 4, 2};
    if (code & 32) strokes[n++] = {short(x + kCellW - 4), short(y + 8), 2, kCellH - 12};
    XFillRectangles(impl_->d, impl_->w, impl_->ink, strokes, n);
    if (sync) XSync(impl_->d, False);
}

// Hiding paints paper and does not restore what was there, so markers belong on an empty part of
// the page.
void Typist::marker(const Rect& r, bool shown) {
    XFillRectangle(impl_->d, impl_->w, shown ? impl_->marker : impl_->paper, r.x, r.y, unsigned(r.w),
                   unsigned(r.h));
    XSync(impl_->d, False);
}

void Typist::clear_lower_half() {
    marker({0, kScreenHeight / 2 + 20, kScreenWidth, kScreenHeight / 2 - 20}, false);
}

// With these sizes there are 1840 / 12 = 153 cells per row and 460 / 24 = 19 rows. Glyph 153
// starts the second row at (40, 604), and glyph 2907 is back at the first cell.
Rect Typist::cell(int n) {
    const int per_row = (kScreenWidth - 80) / kCellW, rows = (kScreenHeight / 2 - 80) / (kCellH + 4);
    const int col = n % per_row, row = (n / per_row) % rows;
    return {40 + col * kCellW, kScreenHeight / 2 + 40 + row * (kCellH + 4), kCellW, kCellH};
}

TypingLoop::TypingLoop(const std::string& display, std::chrono::milliseconds interval) {
    auto typist = std::make_shared<Typist>(display);
    ok_ = typist->ok();
    if (!ok_) return;
    typist->show();
    typist->clear_lower_half();
    thread_ = std::thread([this, typist, interval] {
        // A fixed seed, so every run types the same glyphs.
        std::mt19937 rng(11);
        // Has to match the row and column counts in Typist::cell, so that the page is cleared just
        // when the cells start over.
        const int cells =
            ((kScreenWidth - 80) / Typist::kCellW) * ((kScreenHeight / 2 - 80) / (Typist::kCellH + 4));
        auto next = Clock::now();
        for (int n = 0; !stop_.load(); ++n) {
            if (n % cells == 0 && n > 0) typist->clear_lower_half();
            const Rect c = Typist::cell(n);
            unsigned code = unsigned(rng());
            // Multiples of 7 draw nothing; stepping past them makes every counted glyph leave ink.
            if (code % 7 == 0) ++code;
            typist->glyph(c.x, c.y, code);
            typed_.fetch_add(1);
            // Advances from the planned time, not from now, so delays do not add up; after a late
            // glyph the next ones follow sooner.
            next += interval;
            std::this_thread::sleep_until(next);
        }
        typist->hide();
    });
}

TypingLoop::~TypingLoop() {
    // The thread checks the flag once per glyph, so the join can take about one interval.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// ---- a picture in motion ----

MovingPicture::MovingPicture(const std::string& display, int fps) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    ok_ = true;
    thread_ = std::thread([this, d, fps] {
        XSetErrorHandler(ignore_errors);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = 0;
        const Window w =
            XCreateWindow(d, DefaultRootWindow(d), 0, 0, kScreenWidth, kScreenHeight, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(d, w);
        const GC gc = XCreateGC(d, w, 0, nullptr);
        {
            // The inner block destroys the shared image before the display is closed below; its
            // destructor still uses the connection.
            ShmImage image(d, kScreenWidth, kScreenHeight);
            const int wide = kScreenWidth * 2;
            const auto source = panorama(wide, kScreenHeight);
            // Rates below 1 are treated as 1. At 60 the interval is 16,666 microseconds.
            const auto interval = std::chrono::microseconds(1'000'000 / std::max(1, fps));
            auto next = Clock::now();
            for (std::uint64_t n = 0; image.ok() && !stop_.load(); ++n) {
                // Stays within 0 to 1919, so a row copied from here ends at 1919 + 1920 = 3839 at
                // most, inside the 3840-pixel source.
                const int offset = int((n * PANORAMA_STEP) % std::uint64_t(kScreenWidth));
                for (int y = 0; y < kScreenHeight; ++y)
                    std::memcpy(image.row(y), &source[std::size_t(y) * wide + offset],
                                std::size_t(kScreenWidth) * 4);
                // The program's own windows come up above it (a prompt, a
                // raised main window): the picture stays on top.
                XRaiseWindow(d, w);
                XShmPutImage(d, w, gc, image.image, 0, 0, 0, 0, kScreenWidth, kScreenHeight, False);
                // The server must have read the shared image before the next round overwrites it,
                // or a picture could show parts of two.
                XSync(d, False);
                shown_.fetch_add(1);
                next += interval;
                if (next < Clock::now()) next = Clock::now();  // behind: no burst to catch up
                std::this_thread::sleep_until(next);
            }
        }
        XFreeGC(d, gc);
        XDestroyWindow(d, w);
        XCloseDisplay(d);
    });
}

MovingPicture::~MovingPicture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// ---- where B shows on A ----

namespace {

// Where a marker drawn on B shows on A: the box of the pixels that turned
// magenta, once it stays the same (the session window's own figures change
// all the time, so the screen as a whole never stands still).
std::optional<Rect> locate(ScreenReader& a, Typist& b, const Rect& marker) {
    // Taken before the marker is drawn, so magenta already on A is not mistaken for it.
    const auto before = a.grab({0, 0, kScreenWidth, kScreenHeight});
    b.marker(marker, true);
    std::optional<Rect> found, last;
    const auto end = Clock::now() + milliseconds(5000);
    while (Clock::now() < end && !found) {
        std::this_thread::sleep_for(milliseconds(100));
        const auto now = a.grab({0, 0, kScreenWidth, kScreenHeight});
        if (now.size() != before.size()) continue;
        // The bounds start inverted, so the first matching pixel sets all four.
        int n = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (!magenta(now[i]) || magenta(before[i])) continue;
            ++n;
            const int x = int(i % kScreenWidth), y = int(i / kScreenWidth);
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
        std::optional<Rect> box;
        // Fewer than 4 pixels are taken as noise. Both ends are inclusive, hence the + 1: columns
        // 200 to 279 make a width of 80.
        if (n >= 4) box = Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
        if (box && last && box->x == last->x && box->y == last->y && box->w == last->w && box->h == last->h)
            found = box;
        // Also stored when empty, so the two equal boxes must come from consecutive usable grabs.
        last = box;
    }
    // Removed whether found or not, with a pause for A to catch up, so the next search does not
    // start with this marker on screen.
    b.marker(marker, false);
    std::this_thread::sleep_for(milliseconds(300));
    return found;
}

std::string text(const Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
           std::to_string(r.h);
}

}  // namespace

// Scales the corners, widens by the margin and clips to the screen. With sx 0.5, ox 100 and margin
// 4, x 200 and w 80 give 196 to 244, a width of 48.
Rect Mapping::map(const Rect& r, int margin) const {
    const int x0 = int(ox + r.x * sx) - margin, y0 = int(oy + r.y * sy) - margin;
    const int x1 = int(ox + (r.x + r.w) * sx) + margin, y1 = int(oy + (r.y + r.h) * sy) + margin;
    return {std::max(0, x0), std::max(0, y0), std::min(kScreenWidth, x1) - std::max(0, x0),
            std::min(kScreenHeight, y1) - std::max(0, y0)};
}

std::optional<Mapping> calibrate(ScreenReader& a, Typist& b, std::string* why) {
    // Both lie in the lower half, clear of the page of text, and far apart so that a pixel of
    // error in a box hardly moves the scale.
    const Rect m1{200, 600, 80, 80}, m2{1640, 940, 80, 80};
    auto r1 = locate(a, b, m1);
    auto r2 = locate(a, b, m2);
    if (!r1 || !r2) {
        *why = "the markers drawn on B did not show on A";
        return std::nullopt;
    }
    Mapping m;
    // Scale is distance on A over distance on B: left edges at 100 and 820 give 720 / 1440 = 0.5,
    // and the offset is then 100 - 200 * 0.5 = 0.
    m.sx = double(r2->x - r1->x) / (m2.x - m1.x);
    m.sy = double(r2->y - r1->y) / (m2.y - m1.y);
    m.ox = r1->x - m1.x * m.sx;
    m.oy = r1->y - m1.y * m.sy;
    if (m.sx <= 0.05 || m.sy <= 0.05) {
        *why = "markers found in the wrong order: " + text(*r1) + " and " + text(*r2);
        return std::nullopt;
    }
    return m;
}

// ---- counting pictures ----

ChangeCounter::ChangeCounter(const std::string& display, Rect spot, std::chrono::microseconds poll) {
    auto reader = std::make_shared<ScreenReader>(display);
    ok_ = reader->ok();
    if (!ok_) return;
    thread_ = std::thread([this, reader, spot, poll] {
        const auto start = Clock::now();
        auto last = reader->grab(spot);
        while (!stop_.load()) {
            std::this_thread::sleep_for(poll);
            auto now = reader->grab(spot);
            // An empty grab is skipped and last is kept, so a failed read is not counted as a
            // change.
            if (now.empty() || now == last) continue;
            const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            {
                std::lock_guard lock(mu_);
                times_.push_back(at);
            }
            last = std::move(now);
        }
    });
}

ChangeCounter::~ChangeCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Returns a copy made under the lock, so it can be called while the thread is still adding times.
std::vector<double> ChangeCounter::change_times_ms() {
    std::lock_guard lock(mu_);
    return times_;
}

}  // namespace kestavon::bench
