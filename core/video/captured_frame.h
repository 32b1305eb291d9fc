#pragma once
// One picture of one monitor, as the screen capturer delivers it and the
// encoder takes it.

#include <chrono>
#include <cstdint>

#include "runtime/shared_bytes.h"

namespace kestavon::video {

// Blue, green, red and one unused byte per pixel. The only layout the capturer
// produces and the encoder accepts.
enum class PixelFormat : std::uint8_t { Bgra = 0 };

struct CapturedFrame {
    // When the capture attempt that produced this picture began.
    std::chrono::steady_clock::time_point captured_at{};
    // Exactly width × height × 4 bytes: rows top to bottom, no row padding.
    rt::SharedBytes data;
    // Pointer position as fractions 0..1 of the picture from its left and top
    // edges; meaningful only when cursor_visible is set.
    bool cursor_visible = false;
    float cursor_x = 0.0f;
    float cursor_y = 0.0f;
    // Index of the monitor in the capturer's list.
    std::uint32_t monitor = 0;
    // The picture's top-left pixel on the virtual screen (the X root window).
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Bgra;
};

}  // namespace kestavon::video
