#pragma once
// A small X client for tests: draws on the root window, opens a window that
// records the input it receives, and reads the server's pointer and key state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace kestavon::testsupport {

// The core protocol's modifier and button bits of an event's state (as X.h
// names them; X.h itself clashes with the test framework).
namespace state_mask {
inline constexpr unsigned Shift = 1u << 0, Control = 1u << 2;
inline constexpr unsigned Button1 = 1u << 8, Button2 = 1u << 9, Button3 = 1u << 10, Button4 = 1u << 11,
                          Button5 = 1u << 12;
}  // namespace state_mask

// One input event as the recording window saw it.
struct SeenEvent {
    enum class Type { Motion, ButtonDown, ButtonUp, KeyDown, KeyUp };
    Type type;
    unsigned detail = 0;  // button number or keycode
    int root_x = 0, root_y = 0;
    unsigned state = 0;  // modifier and button mask at the time of the event
    // A key press's character under the server's keyboard layout and the
    // event's modifiers (AltGr included), as UTF-8; empty for other events
    // and for keys without a character.
    std::string text;
};

class TestClient {
public:
    explicit TestClient(const std::string& display);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool ok() const { return display_ != nullptr; }
    Display* display() const { return display_; }

    // Writes packed BGRA pixels onto the root window at (x, y) and waits until
    // the server has done it.
    void put_root(int x, int y, int width, int height, const std::vector<std::uint8_t>& bgra);
    void fill_root(int x, int y, int width, int height, std::uint32_t bgrx);

    // A window over (x, y, w, h) showing packed BGRA pixels, above every
    // window there; the server itself repaints it when it is uncovered.
    void open_picture(int x, int y, int width, int height, const std::vector<std::uint8_t>& bgra);
    // Asks the top-level window whose title contains `title` to close, as a
    // window manager's close button does (WM_DELETE_WINDOW); whether there
    // was one.
    bool close_window_titled(const std::string& title);
    // Whether a mapped top-level window's title contains `title`.
    bool has_window_titled(const std::string& title);

    // A window over (x, y, w, h) that records pointer and key events; mapped,
    // raised and focused on return.
    void open_recorder(int x, int y, int width, int height);
    // Fills the recorder window with one colour: drawing in a window above the
    // root, which a capturer must see as a change too.
    void fill_recorder(std::uint32_t bgrx);
    // The recorder's events until `limit` passes without a new one.
    std::vector<SeenEvent> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(150));
    // The recorder's events as soon as there are `count` of them, or all that
    // came within `limit`.
    std::vector<SeenEvent> wait_events(std::size_t count, std::chrono::milliseconds limit);

    // Makes the recorder's cursor (and the root's) fully transparent.
    void hide_cursor();

    struct Pointer {
        int x = 0, y = 0;
        unsigned buttons_mask = 0;
    };
    Pointer pointer();
    // X keycodes currently down.
    std::vector<unsigned> keys_down();
    void warp_pointer(int x, int y);

private:
    Display* display_ = nullptr;
    unsigned long recorder_ = 0;
};

}  // namespace kestavon::testsupport
