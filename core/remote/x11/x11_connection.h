#pragma once
// One connection to the X server that never takes the process down.
//
// Xlib's default handlers call exit() on a protocol error and when the
// connection breaks. The first connection installs process-wide handlers that
// never exit: a protocol error on one of our connections is recorded by the
// ErrorTrap active on the calling thread (every call we make runs under one),
// a broken connection marks it lost. Errors of connections that are not ours
// go to the handlers that were installed before.

#include <memory>
#include <string>

#include "runtime/result.h"

typedef struct _XDisplay Display;

namespace kestavon::remote::x11 {

class Connection {
public:
    // `name` as for XOpenDisplay; empty means the DISPLAY environment variable.
    static rt::Result<std::unique_ptr<Connection>, std::string> open(const std::string& name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    // The connection to the server broke; every later call fails.
    bool lost() const { return lost_; }

private:
    explicit Connection(Display* d) : display_(d) {}
    static void on_connection_broken(Display*, void* self);  // trampoline

    Display* display_;
    bool lost_ = false;
};

// Scope of calls on one connection from the current thread: protocol errors
// they cause are caught here instead of ending the process.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request sent so far; true when
    // none of them failed since the trap was set or last cleared.
    bool sync();
    bool failed() const { return error_code_ != 0; }
    void clear() { error_code_ = 0; }

    // Called by the process-wide handler.
    static bool record(Display* display, int code);

private:
    Display* display_;
    ErrorTrap* outer_;
    int error_code_ = 0;
};

}  // namespace kestavon::remote::x11
