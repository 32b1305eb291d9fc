/*
 * Builds the capturer, encoder and injector from the stored configuration and hands them out
 * behind the platform-neutral interfaces. Each call creates a new object, and the first step that
 * fails ends the call with its error. Capturer errors arrive as plain text and are wrapped in
 * CaptureError, while encoder and injector errors pass through unchanged.
 */
#include "remote/x11/x11_backend.h"

#include "remote/x11/x11_connection.h"
#include "remote/x11/x11_monitors.h"
#include "remote/x11/x11_screen_source.h"
#include "remote/x11/xtest_injector.h"
#include "video/openh264_encoder.h"

namespace kestavon::remote {

rt::Result<std::unique_ptr<ScreenCapturer>, CaptureError> X11Backend::open_capturer() const {
    auto connection = x11::Connection::open(config_.display);
    if (!connection) return rt::err(CaptureError::failed(std::move(connection).error()));
    // Monitors are listed while this function still owns the connection; the next step moves it
    // into the source, after which it must not be used here.
    auto monitors = x11::list_monitors(connection.value()->display());
    if (!monitors) return rt::err(CaptureError::failed(std::move(monitors).error()));
    auto source = x11::X11ScreenSource::create(std::move(connection).value());
    if (!source) return rt::err(CaptureError::failed(std::move(source).error()));
    // The capturer takes the source as a shared_ptr, so the sole ownership returned by create is
    // converted.
    return std::unique_ptr<ScreenCapturer>(new PollingCapturer(
        std::move(monitors).value(), std::shared_ptr<ScreenSource>(std::move(source).value()),
        config_.blocking, config_.timings));
}

rt::Result<std::unique_ptr<VideoEncoder>, VideoError> X11Backend::open_encoder(std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               std::uint32_t kbps,
                                                                               std::uint32_t fps) const {
    auto encoder = video::OpenH264Encoder::open(width, height, kbps, fps);
    if (!encoder) return rt::err(std::move(encoder).error());
    return std::unique_ptr<VideoEncoder>(std::move(encoder).value());
}

rt::Result<std::unique_ptr<InputInjector>, InputError> X11Backend::open_input_injector() const {
    auto injector = x11::XTestInjector::open(config_.display);
    if (!injector) return rt::err(std::move(injector).error());
    return std::unique_ptr<InputInjector>(std::move(injector).value());
}

}  // namespace kestavon::remote
