/*
 * Drives one X server through the single Xlib connection opened in the constructor: it paints,
 * opens windows, and reads back input, pointer and key state. Painting methods end in XSync, so
 * the server has processed their requests when they return. Input events queue on the same
 * connection: open_recorder selects them, and drain and wait_events take them off through collect
 * and read_event. map_and_wait reads that queue as well and drops what it is not waiting for, so
 * windows have to be opened before the input whose events matter. Methods that talk to the server
 * use display_ unchecked, so ok() must be true first.
 */
#include "support/remote/x11_test_client.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace kestavon::testsupport {

// XOpenDisplay returns null when the server cannot be reached. Nothing is thrown; the caller
// learns it from ok().
TestClient::TestClient(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
}

TestClient::~TestClient() {
    // Closing the connection also makes the server destroy the windows this client created, so the
    // recorder and the pictures need no clean-up of their own.
    if (display_) XCloseDisplay(display_);
}

// `bgra` must hold width * height * 4 bytes with no gap between rows: 100 x 50 pixels take 20000
// bytes.
void TestClient::put_root(int x, int y, int width, int height, const std::vector<std::uint8_t>& bgra) {
    Display* d = display_;
    const int screen = DefaultScreen(d);
    // XDestroyImage would free the data; give it a copy of its own.
    char* data = static_cast<char*>(std::malloc(bgra.size()));
    std::memcpy(data, bgra.data(), bgra.size());
    XImage* image =
        XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                     data, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    // A default GC clips by child windows, so painting on the root does not cover windows that are
    // mapped over the area.
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, x, y, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(d, gc);
    XDestroyImage(image);
    // False keeps the events already queued; True would throw away recorded input.
    XSync(d, False);
}

// `bgrx` goes to the server as a raw pixel value without colour conversion: where the visual's red
// mask is 0xff0000, 0x00ff0000 paints red.
void TestClient::fill_root(int x, int y, int width, int height, std::uint32_t bgrx) {
    Display* d = display_;
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, bgrx);
    XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFreeGC(d, gc);
    XSync(d, False);
}

namespace {

// The character of a key press as an X client reads it: the keysym the
// server's layout gives for the keycode and modifiers, as UTF-8. Latin-1
// keysyms are their code points, and so are the Unicode keysyms
// (0x01000000 + code point); of the rest only the euro sign is needed here.
std::string key_text(XKeyEvent& key) {
    // XLookupString's own text is Latin-1 and could not carry the euro sign, so only the keysym is
    // used.
    char ignored[8];
    KeySym sym = NoSymbol;
    XLookupString(&key, ignored, sizeof ignored, &sym, nullptr);
    std::uint32_t cp = 0;
    // Control codes lie outside both ranges. Return, keysym 0xff0d, matches no branch either, so
    // cp stays 0 and the text is empty.
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
        cp = static_cast<std::uint32_t>(sym);
    else if ((sym & 0xff000000) == 0x01000000)
        cp = static_cast<std::uint32_t>(sym & 0x00ffffff);
    else if (sym == 0x20ac)
        cp = 0x20ac;  // XK_EuroSign
    std::string out;
    if (cp == 0) return out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Two bytes: 0xe9 (é) gives 0xc0 | 3 and 0x80 | 0x29, that is C3 A9.
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // Three bytes: 0x20ac gives E2 82 AC, whether it came as the euro keysym or as the Unicode
        // keysym 0x010020ac.
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

// Maps a new override-redirect window and waits until the server shows it.
void map_and_wait(Display* d, Window w) {
    XMapRaised(d, w);
    // The window must have been created with StructureNotifyMask; without it no MapNotify arrives
    // and this loop does not end.
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify && ev.xmap.window == w) break;
    }
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME. Empty when the window has
// neither.
std::string window_title(Display* d, Window w) {
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so at most 4096 bytes of a title are read. A missing
    // property is still Success, which is why the title's emptiness, not the status, decides on
    // the fallback.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

// The mapped top-level windows whose title contains `title`.
std::vector<Window> windows_titled(Display* d, const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    // Lists only direct children of the root, from the bottom of the stack to the top; `found`
    // keeps that order.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
            window_title(d, children[i]).find(title) != std::string::npos)
            found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

// The pixels become the window's background pixmap. That lets the server repaint uncovered parts
// without this client handling Expose events. The pixmap is exactly as large as the window, so the
// background shows once and does not tile.
void TestClient::open_picture(int x, int y, int width, int height, const std::vector<std::uint8_t>& bgra) {
    Display* d = display_;
    const int screen = DefaultScreen(d);
    Pixmap pixmap =
        XCreatePixmap(d, DefaultRootWindow(d), static_cast<unsigned>(width), static_cast<unsigned>(height),
                      static_cast<unsigned>(DefaultDepth(d, screen)));
    char* data = static_cast<char*>(std::malloc(bgra.size()));
    std::memcpy(data, bgra.data(), bgra.size());
    XImage* image =
        XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                     data, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(d, gc);
    XDestroyImage(image);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = pixmap;
    // Selected only so that map_and_wait gets its MapNotify.
    attrs.event_mask = StructureNotifyMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
    // The server keeps the pixmap's contents for as long as the window's background uses them;
    // only this client's name for it goes.
    XFreePixmap(d, pixmap);
    map_and_wait(d, w);
    // Only the recorder's input events are read later.
    XSelectInput(d, w, NoEventMask);
    XSync(d, False);
}

// True means the request was sent, not that the window is gone: its owner decides when to close.
// has_window_titled can be asked afterwards.
bool TestClient::close_window_titled(const std::string& title) {
    Display* d = display_;
    const auto found = windows_titled(d, title);
    if (found.empty()) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    // With several matches, the lowest in the stacking order gets the message.
    ev.xclient.window = found.front();
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(d, found.front(), False, NoEventMask, &ev);
    XSync(d, False);
    return true;
}

bool TestClient::has_window_titled(const std::string& title) {
    return !windows_titled(display_, title).empty();
}

void TestClient::open_recorder(int x, int y, int width, int height) {
    Display* d = display_;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
    attrs.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                       KeyReleaseMask | StructureNotifyMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    // Has to come before XSetInputFocus, which fails with BadMatch on a window that is not
    // viewable yet.
    map_and_wait(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    recorder_ = w;
}

// Needs an earlier open_recorder, as recorder_ is 0 until then. The size is asked of the server
// because it is not stored.
void TestClient::fill_recorder(std::uint32_t bgrx) {
    Display* d = display_;
    GC gc = XCreateGC(d, recorder_, 0, nullptr);
    XSetForeground(d, gc, bgrx);
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, recorder_, &attrs);
    XFillRectangle(d, recorder_, gc, 0, 0, static_cast<unsigned>(attrs.width),
                   static_cast<unsigned>(attrs.height));
    XFreeGC(d, gc);
    XSync(d, False);
}

namespace {

// Takes exactly one event off the queue and returns false for kinds that are not input, leaving
// *out alone. XNextEvent blocks on an empty queue, so collect calls this only when XPending
// reports something.
bool read_event(Display* d, SeenEvent* out) {
    XEvent ev;
    XNextEvent(d, &ev);
    switch (ev.type) {
        case MotionNotify:
            *out = {SeenEvent::Type::Motion, 0, ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.state, {}};
            return true;
        // The state is the one just before the event: pressing button 1 alone gives a mask without
        // Button1, and its release gives one with it.
        case ButtonPress:
        case ButtonRelease:
            *out = {ev.type == ButtonPress ? SeenEvent::Type::ButtonDown : SeenEvent::Type::ButtonUp,
                    ev.xbutton.button,
                    ev.xbutton.x_root,
                    ev.xbutton.y_root,
                    ev.xbutton.state,
                    {}};
            return true;
        case KeyPress:
        case KeyRelease:
            *out = {ev.type == KeyPress ? SeenEvent::Type::KeyDown : SeenEvent::Type::KeyUp,
                    ev.xkey.keycode,
                    ev.xkey.x_root,
                    ev.xkey.y_root,
                    ev.xkey.state,
                    {}};
            if (ev.type == KeyPress) out->text = key_text(ev.xkey);
            return true;
        default: return false;
    }
}

// Collects events until `count` are there or no new one came for `quiet`
// (and, with a count, until `limit` has passed).
std::vector<SeenEvent> collect(Display* d, std::size_t count, std::chrono::milliseconds quiet,
                               std::chrono::steady_clock::time_point deadline) {
    std::vector<SeenEvent> out;
    for (;;) {
        // Xlib may already have read events from the socket into its own queue, where poll cannot
        // see them, so the queue is emptied before each poll.
        while (XPending(d) > 0) {
            SeenEvent s{};
            if (read_event(d, &s)) out.push_back(s);
            // Events beyond `count` stay queued for the next call.
            if (count && out.size() >= count) return out;
        }
        auto wait = quiet;
        // With a count, the wait is what remains until the fixed deadline. Without one, the full
        // `quiet` starts again after each arrival.
        if (count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            wait = left;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0 && !count) return out;
    }
}

}  // namespace

// A count of 0 selects the quiet mode, in which the deadline is not read.
std::vector<SeenEvent> TestClient::drain(std::chrono::milliseconds quiet) {
    return collect(display_, 0, quiet, {});
}

std::vector<SeenEvent> TestClient::wait_events(std::size_t count, std::chrono::milliseconds limit) {
    return collect(display_, count, {}, std::chrono::steady_clock::now() + limit);
}

void TestClient::hide_cursor() {
    Display* d = display_;
    Window root = DefaultRootWindow(d);
    // A single zero bit serves as both shape and mask, and a zero mask bit draws nothing, so the
    // cursor is invisible whatever its colours.
    char zero = 0;
    Pixmap blank = XCreateBitmapFromData(d, root, &zero, 1, 1);
    XColor black{};
    Cursor cursor = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
    XDefineCursor(d, root, cursor);
    if (recorder_) XDefineCursor(d, recorder_, cursor);
    XFreePixmap(d, blank);
    XSync(d, False);
}

// Coordinates are relative to the root. The mask is the server's whole state, so modifier bits
// such as Shift appear next to the buttons.
TestClient::Pointer TestClient::pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask};
}

// The keymap is 256 bits, one per keycode, lowest bit first: keycode 38 is bit 6 of byte 4. The
// result is in ascending order.
std::vector<unsigned> TestClient::keys_down() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    std::vector<unsigned> out;
    for (unsigned code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) out.push_back(code);
    return out;
}

// With the root as destination, x and y are absolute. The server reports the jump as ordinary
// motion, so the recorder can see it.
void TestClient::warp_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

}  // namespace kestavon::testsupport
