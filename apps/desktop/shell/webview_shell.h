#pragma once
// What the shell's code asks of the window system, and what the window system
// reports back. The Qt shell implements both sides; tests use the recording
// fake in tests/support. The desktop library never includes Qt.
//
// Threads: every WebviewShell member may be called from any thread of the
// asynchronous runtime. The implementation carries the calls out on its main
// thread in the order they were made (one FIFO for emits, window operations
// and frame sends), so "session://N" emitted before "core://event" reaches the
// pages in that order. ShellEvents members are called on the main thread and
// must not block: work that waits goes to a task of the runtime.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace kestavon::desktop {

// A window to build. `page` is a path of the embedded frontend with an
// optional query ("index.html", "index.html?session=5"); sizes are logical
// pixels of the inner (content) area.
struct WindowSpec {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// The byte channel of one session window. One send is one binary message with
// exactly the given bytes; messages arrive in send order. send() completes when
// the message was handed to the transport (it may wait while the page is
// behind); false once the channel failed or closed, and for every later send.
class FrameChannel {
public:
    virtual ~FrameChannel() = default;
    virtual asio::awaitable<bool> send(std::vector<std::uint8_t> packet) = 0;
};

// What a page may lose of an event when the pages (or the window system)
// fall behind a peer that sends faster than they take: the bound on what
// waits for them drops events of the last kinds first.
enum class EventWeight {
    Kept,    // never dropped: states, closed sessions, access requests, core events
    Lossy,   // dropped once no Latest one is left to drop: a call signal (a lost one breaks the call)
    Latest,  // only the newest of its key counts (statistics): a waiting one of the same key is replaced
};

class WebviewShell {
public:
    virtual ~WebviewShell() = default;

    // Emits a named event with a JSON payload (data, never script) to every
    // open page. Failures are ignored.
    virtual void emit(std::string event, std::string json_payload) = 0;
    // The same, for an event the pages may lose as `weight` says; `key`
    // names what a Latest event replaces (unused for the others). A window
    // system without a bound of its own emits it as any other.
    virtual void emit_weighted(std::string event, std::string json_payload, EventWeight weight,
                               std::string key) {
        (void)weight;
        (void)key;
        emit(std::move(event), std::move(json_payload));
    }

    // Builds a window; the error is the window system's text. A label that is
    // taken fails.
    virtual asio::awaitable<rt::Result<void, std::string>> build_window(WindowSpec spec) = 0;
    virtual asio::awaitable<bool> window_exists(std::string label) = 0;

    // Requests for one window by label; an unknown label is ignored, and so is
    // every failure.
    virtual void show(std::string label) = 0;
    virtual void hide(std::string label) = 0;
    virtual void unminimize(std::string label) = 0;
    virtual void set_focus(std::string label) = 0;
    virtual void destroy(std::string label) = 0;

    // Ends the event loop; the program leaves with this code.
    virtual void exit(int code) = 0;

    // The live frame channel that a page named in a command argument (the
    // JSON value of the argument `channel`), or none.
    virtual std::shared_ptr<FrameChannel> frame_channel(std::string_view channel_arg_json) = 0;

    // Hands an https address to the desktop's URL handler and completes once
    // the handler took or refused it, without waiting for the browser; the
    // error is why the address was not handed on.
    virtual asio::awaitable<rt::Result<void, std::string>> open_url(std::string url) = 0;
};

// A command call from a page: the command's name and its arguments as JSON
// text. `reply` is called exactly once, from any thread, with the resolved
// value (resolved = true, JSON text) or the rejection (false, JSON text).
using CommandReply = std::function<void(bool resolved, std::string json)>;

// What the window system reports to the shell's code.
class ShellEvents {
public:
    virtual ~ShellEvents() = default;

    // The event loop runs and the main window exists: the setup hook. A
    // failure is reported as text; the program then ends with code 101.
    virtual rt::Result<void, std::string> on_ready() = 0;

    // A close request of the window with this label (the user's, not a
    // destroy()). true: the close is prevented.
    virtual bool on_close_requested(std::string_view label) = 0;

    // Tray menu and icon.
    virtual void on_tray_open() = 0;
    virtual void on_tray_quit() = 0;

    virtual void on_command(std::string name, std::string args_json, CommandReply reply) = 0;
};

}  // namespace kestavon::desktop
