#pragma once
// The one door from the sessions to the screen, the codec and input. The core's
// start creates the backend and hands it to every controlled session; it holds
// no state of its own and is shared read-only.

#include <cstdint>
#include <memory>

#include "remote/capture_error.h"
#include "remote/input_error.h"
#include "remote/input_injector.h"
#include "remote/screen_capturer.h"
#include "runtime/result.h"
#include "video/video_encoder.h"

namespace kestavon::remote {

using video::EncodedFrame;
using video::VideoCodec;
using video::VideoEncoder;
using video::VideoError;

class PlatformBackend {
public:
    virtual ~PlatformBackend() = default;

    // Lists the monitors and selects the primary one (else the first).
    virtual rt::Result<std::unique_ptr<ScreenCapturer>, CaptureError> open_capturer() const = 0;
    // An H.264 encoder for width × height pictures at kbps (kbit/s) and fps.
    virtual rt::Result<std::unique_ptr<VideoEncoder>, VideoError> open_encoder(std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               std::uint32_t kbps,
                                                                               std::uint32_t fps) const = 0;
    virtual rt::Result<std::unique_ptr<InputInjector>, InputError> open_input_injector() const = 0;
};

}  // namespace kestavon::remote
