#include "remote/x11/x11_connection.h"

#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include <X11/Xlib.h>

namespace kestavon::remote::x11 {
namespace {

// The traps of this thread, innermost first. Xlib reports errors on the thread
// that made the call, so a thread-local list finds the right one.
thread_local ErrorTrap* current_trap = nullptr;

// Xlib's handler tables are process-wide by design; what we keep of them is
// set once, before any connection of ours exists, and only read afterwards.
struct PreviousHandlers {
    XErrorHandler error = nullptr;  // null: it was Xlib's default, which exits
    XIOErrorHandler io = nullptr;
};
PreviousHandlers previous;

int on_protocol_error(Display* d, XErrorEvent* e) {
    if (ErrorTrap::record(d, e->error_code)) return 0;
    if (previous.error) return previous.error(d, e);
    return 0;
}

int on_io_error(Display* d) {
    // Ours: return, and the per-connection exit handler marks the connection lost.
    if (ErrorTrap::record(d, -1)) return 0;
    if (previous.io) return previous.io(d);
    return 0;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XErrorHandler old_error = XSetErrorHandler(on_protocol_error);
        XSetErrorHandler(nullptr);  // installs Xlib's default, so we learn its address
        XErrorHandler default_error = XSetErrorHandler(on_protocol_error);
        previous.error = old_error == default_error ? nullptr : old_error;

        // Xlib's default I/O handler exits; for connections that are not ours
        // that is what happened before, so it stays their fate.
        previous.io = XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

rt::Result<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& name) {
    install_handlers();
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (d == nullptr) {
        const char* env = std::getenv("DISPLAY");
        std::string shown = !name.empty() ? name : (env && *env ? env : "(DISPLAY nicht gesetzt)");
        return rt::err("X-Server " + shown + " nicht erreichbar");
    }
    std::unique_ptr<Connection> c(new Connection(d));
    XSetIOErrorExitHandler(d, &Connection::on_connection_broken, c.get());
    return c;
}

void Connection::on_connection_broken(Display*, void* self) {
    static_cast<Connection*>(self)->lost_ = true;
}

Connection::~Connection() {
    if (lost_) {
        // After a broken connection Xlib's own state is not to be trusted:
        // closing the display can wait forever for a reply that never comes.
        // Only the socket is given back; the display record stays allocated.
        close(ConnectionNumber(display_));
        return;
    }
    ErrorTrap trap(display_);
    XCloseDisplay(display_);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(current_trap) {
    current_trap = this;
}

ErrorTrap::~ErrorTrap() {
    current_trap = outer_;
}

bool ErrorTrap::sync() {
    XSync(display_, False);
    return !failed();
}

bool ErrorTrap::record(Display* display, int code) {
    for (ErrorTrap* t = current_trap; t; t = t->outer_) {
        if (t->display_ == display) {
            if (t->error_code_ == 0) t->error_code_ = code;
            return true;
        }
    }
    return false;
}

}  // namespace kestavon::remote::x11
