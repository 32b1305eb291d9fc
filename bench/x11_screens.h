#pragma once
// The X11 side of the benchmarks that run two whole programs on two Xvfb
// displays: reading what one display shows, and making content change on the
// other (a glyph typed into a page of text, a full-screen picture in motion,
// markers to find where one display shows up on the other).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestavon::bench {

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
constexpr std::uint32_t kPaper = 0xf4f4f0, kInk = 0x1c1c24, kMarker = 0xe018e0;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Reads pixels of a display's root window through shared memory (a whole
// 1080p screen in about a millisecond, so polling a spot disturbs little).
class ScreenReader {
public:
    explicit ScreenReader(const std::string& display);
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;
    bool ok() const;
    // BGRX pixels of the rectangle, row after row; empty on failure.
    std::vector<std::uint32_t> grab(const Rect& r);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A PPM picture of the display, to see what a bench measured.
void dump_screen(ScreenReader& screen, const std::string& path);

// Whether two pixels differ clearly in any channel.
bool differs(std::uint32_t a, std::uint32_t b);
// The pixels that differ clearly, counted.
int changed_pixels(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// A window over the whole display of paper colour, into which glyphs are
// typed and markers drawn.
class Typist {
public:
    explicit Typist(const std::string& display);
    ~Typist();
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;
    bool ok() const;
    static constexpr int kCellW = 12, kCellH = 20;
    // Shows the window over everything, with a page of text in its upper
    // half: what an editor shows while somebody types below.
    void show();
    void hide();
    void glyph(int x, int y, unsigned code, bool sync = true);
    // A magenta block (or paper again): a colour nothing else on either
    // screen has.
    void marker(const Rect& r, bool shown);
    // Clears the lower half, where glyphs are typed.
    void clear_lower_half();
    // The cell of the n-th glyph typed into the lower half.
    static Rect cell(int n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Types one glyph every `interval` on a thread of its own until stopped,
// into the Typist's lower half (starting over when it is full).
class TypingLoop {
public:
    TypingLoop(const std::string& display, std::chrono::milliseconds interval);
    ~TypingLoop();
    bool ok() const { return ok_; }
    std::uint64_t typed() const { return typed_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> typed_{0};
    bool ok_ = false;
    std::thread thread_;
};

// A full-screen picture (colour bars, a grid and moving blocks over a
// gradient) that pans across the display at `fps` pictures a second on a
// thread of its own, each picture put whole: every part of the screen
// changes in every picture, as with a video played full screen.
class MovingPicture {
public:
    MovingPicture(const std::string& display, int fps);
    ~MovingPicture();
    bool ok() const { return ok_; }
    std::uint64_t shown() const { return shown_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> shown_{0};
    bool ok_ = false;
    std::thread thread_;
};

// B's coordinates to A's, from two markers drawn on B and found on A.
struct Mapping {
    double sx = 1, sy = 1, ox = 0, oy = 0;
    Rect map(const Rect& r, int margin) const;
};
std::optional<Mapping> calibrate(ScreenReader& a, Typist& b, std::string* why);

// Counts the pictures a spot of a display shows: polls it every `poll` and
// counts each change, on a thread of its own.
class ChangeCounter {
public:
    ChangeCounter(const std::string& display, Rect spot, std::chrono::microseconds poll);
    ~ChangeCounter();
    bool ok() const { return ok_; }
    // The times (since the counter started) at which the spot changed.
    std::vector<double> change_times_ms();

private:
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::mutex mu_;
    std::vector<double> times_;
    std::thread thread_;
};

}  // namespace kestavon::bench
