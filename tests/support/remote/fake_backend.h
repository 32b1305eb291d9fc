#pragma once
// A platform backend for tests of the sessions and the core: pictures the test
// pushes (or a steady stream it asks for), an encoder that makes small fake
// access units but keeps the real keyframe and rebuild rules, and an injector
// that checks events exactly like the real one and records them.
//
// Everything it opens shares one recorded state, safe to read from the test
// thread while the runtime's threads use the backend.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/input_plan.h"
#include "remote/platform_backend.h"
#include "runtime/clock.h"

namespace kestavon::testsupport {

// A monitor of `w` x `h` pixels with its left edge at `left` and its top at 0,
// named "M<index>".
remote::MonitorRecord monitor_record(std::uint32_t index, std::int32_t left, std::uint32_t w, std::uint32_t h,
                                     bool primary);

struct FakeBackendConfig {
    // Default: one primary 1920 × 1080 monitor named "FAKE-1".
    std::vector<remote::MonitorRecord> monitors;
    // When set, the capturer makes a new picture (of the selected monitor, with
    // a new fill) this often on its own, on its own clock as a changing screen
    // does: a capture that comes late finds the picture waiting, so a loaded
    // machine's slower round does not stretch the interval. Pushed pictures
    // still come first.
    std::optional<std::chrono::milliseconds> frame_interval;
    std::string encoder_name = "Fake-H264";
    // When set, every access unit is as long as the encoder's current rate
    // allows at this many pictures a second, or at the encoder's own frame
    // rate when that is lower (at least the recognisable header), so that a
    // stream loads a path as a real encoder would.
    std::optional<std::uint32_t> sized_for_fps;
    // What frame_interval and captured_at are measured on (not owned).
    const rt::Clock* clock = rt::steady_clock().get();
};

struct OpenEncoderCall {
    std::uint32_t width, height, kbps, fps;
};
struct EncodeCall {
    std::uint32_t width, height;  // of the picture given
    bool force_keyframe;
    bool keyframe;  // what the encoder answered
    // The picture's captured_at: with the sequence number in its access
    // unit, a reader tells how old each picture is when it arrives.
    std::chrono::steady_clock::time_point captured_at;
};
struct RateCall {
    std::uint32_t kbps, fps;
};
struct InjectCall {
    remote::InputEvent event;
    remote::FramePlacement placement;
    bool accepted;
};

class FakeBackend final : public remote::PlatformBackend {
public:
    explicit FakeBackend(FakeBackendConfig config = {});

    // --- the picture source ---
    void push_frame(video::CapturedFrame frame);
    // A picture of the currently selected monitor, every byte `fill`.
    void push_picture(std::uint8_t fill);
    void push_capture_error(remote::CaptureError error);

    // --- failures of the next open / encode ---
    void fail_open_capturer(remote::CaptureError e);
    void fail_open_encoder(video::VideoError e);
    void fail_next_encode(video::VideoError e);
    // The next picture is skipped as an encoder keeping to its bitrate
    // skips one: it comes out empty, and a keyframe asked for with it comes
    // with the picture after.
    void skip_next_encode();
    void fail_open_injector(remote::InputError e);
    // Every later injection is refused as the platform would refuse it.
    void refuse_injections(bool refuse);

    // --- what happened ---
    std::vector<std::uint32_t> selected_monitors() const;  // successful select_monitor calls
    std::vector<OpenEncoderCall> opened_encoders() const;
    std::vector<EncodeCall> encodes() const;
    std::vector<RateCall> rates() const;
    std::vector<InjectCall> injections() const;
    // What injectors released when they ended (keys and buttons still held).
    std::vector<remote::SyntheticInput> released_on_end() const;
    int capturers_open() const;  // opened and not yet released
    int injectors_open() const;
    // Captures waiting for a picture now, and captures abandoned (cancelled
    // while they waited) so far: a command that reaches a streaming task
    // waiting for a picture abandons its capture, and is applied before the
    // next one begins.
    int waiting_captures() const;
    int abandoned_captures() const;

    // Waits until `done()` holds, looking again whenever anything of the
    // backend changes (a push, an encode, a rate, an injection, an open or a
    // release): a test waits for what it waits for, not for a fixed time.
    // False when `limit` (on the config's clock) passed first. `done` runs
    // without the backend's lock, so it may call the accessors above.
    asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit) const;

    rt::Result<std::unique_ptr<remote::ScreenCapturer>, remote::CaptureError> open_capturer() const override;
    rt::Result<std::unique_ptr<video::VideoEncoder>, video::VideoError> open_encoder(
        std::uint32_t width, std::uint32_t height, std::uint32_t kbps, std::uint32_t fps) const override;
    rt::Result<std::unique_ptr<remote::InputInjector>, remote::InputError> open_input_injector()
        const override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestavon::testsupport
