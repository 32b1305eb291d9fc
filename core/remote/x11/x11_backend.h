#pragma once
// The platform backend on Linux: X11 capture and XTest input on one X display,
// OpenH264 for encoding. It keeps only its configuration; every capturer and
// injector opens a connection of its own.

#include <string>

#include <asio/any_io_executor.hpp>

#include "remote/platform_backend.h"
#include "remote/polling_capturer.h"

namespace kestavon::remote {

struct X11BackendConfig {
    // As for XOpenDisplay; empty means the DISPLAY environment variable.
    std::string display;
    // The blocking pool the screen grabs run on.
    asio::any_io_executor blocking;
    Timings timings;
};

class X11Backend final : public PlatformBackend {
public:
    explicit X11Backend(X11BackendConfig config) : config_(std::move(config)) {}

    // Errors: Failed with "X-Server … nicht erreichbar", "kein Monitor gefunden",
    // "XRRGetMonitors fehlgeschlagen" or an unsupported pixel layout.
    rt::Result<std::unique_ptr<ScreenCapturer>, CaptureError> open_capturer() const override;
    rt::Result<std::unique_ptr<VideoEncoder>, VideoError> open_encoder(std::uint32_t width,
                                                                       std::uint32_t height,
                                                                       std::uint32_t kbps,
                                                                       std::uint32_t fps) const override;
    // Errors: Unavailable when the server cannot be reached or lacks XTEST.
    rt::Result<std::unique_ptr<InputInjector>, InputError> open_input_injector() const override;

private:
    X11BackendConfig config_;
};

}  // namespace kestavon::remote
