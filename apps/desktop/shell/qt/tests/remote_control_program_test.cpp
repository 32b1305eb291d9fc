// A remote-control session between two instances of the real program: B's
// screen appears in A's session window, A's click and typing land in a window
// on B's display, and closing A's window ends the session at both ends.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <array>
#include <cstdlib>

#include "remote_session_fixture.h"
#include "support/video/screen_content.h"

namespace kestavon::desktop::qt::testkit {
namespace {

using testsupport::SeenEvent;

constexpr int kWidth = 1280, kHeight = 800;  // B's screen

struct Block {
    int x, y;
    QColor colour;
};
// Solid blocks on a page of text, clear of the toolbar at the top edge and of
// the recorder in the middle.
const std::array<Block, 4> kBlocks = {{
    {80, 240, QColor(230, 30, 30)},
    {1000, 240, QColor(30, 200, 40)},
    {80, 520, QColor(30, 60, 230)},
    {1000, 520, QColor(240, 220, 20)},
}};
constexpr int kBlockW = 200, kBlockH = 160;
constexpr int kRecorderX = 480, kRecorderY = 300, kRecorderW = 320, kRecorderH = 200;

std::vector<std::uint8_t> pattern() {
    testsupport::ScreenContent page(testsupport::ContentKind::Static, kWidth, kHeight);
    std::vector<std::uint8_t> bgra = page.next();
    for (const Block& b : kBlocks)
        for (int y = b.y; y < b.y + kBlockH; ++y)
            for (int x = b.x; x < b.x + kBlockW; ++x) {
                std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * kWidth + x) * 4];
                p[0] = static_cast<std::uint8_t>(b.colour.blue());
                p[1] = static_cast<std::uint8_t>(b.colour.green());
                p[2] = static_cast<std::uint8_t>(b.colour.red());
                p[3] = 0xff;
            }
    return bgra;
}

// Where a point of B's screen lies in A's page: the picture is fitted into
// the canvas and centred.
struct Fit {
    double left = 0, top = 0, scale = 1;
    QPointF at(double x, double y) const { return {left + x * scale, top + y * scale}; }
};

std::optional<Fit> canvas_fit(DevToolsPage& window) {
    auto r = window.evaluate(
        "(() => { const r = document.querySelector('canvas').getBoundingClientRect();"
        " return [r.left, r.top, r.width, r.height, window.devicePixelRatio]; })()");
    if (!r || !r->isArray()) return std::nullopt;
    const auto v = r->toArray();
    const double cw = v[2].toDouble(), ch = v[3].toDouble();
    Fit fit;
    fit.scale = std::min(cw / kWidth, ch / kHeight);
    fit.left = v[0].toDouble() + (cw - kWidth * fit.scale) / 2;
    fit.top = v[1].toDouble() + (ch - kHeight * fit.scale) / 2;
    return fit;
}

bool close_to(QColor seen, QColor want) {
    return std::abs(seen.red() - want.red()) < 48 && std::abs(seen.green() - want.green()) < 48 &&
           std::abs(seen.blue() - want.blue()) < 48;
}

// The blocks' centres as A's window shows them; empty once all match.
std::string blocks_mismatch(const QImage& shot, const Fit& fit, double pixel_ratio) {
    if (shot.isNull()) return "no screenshot";
    std::string out;
    for (const Block& b : kBlocks) {
        const QPointF p = fit.at(b.x + kBlockW / 2.0, b.y + kBlockH / 2.0) * pixel_ratio;
        const QColor seen = shot.pixelColor(p.toPoint());
        if (!close_to(seen, b.colour))
            out += "block at " + std::to_string(b.x) + "," + std::to_string(b.y) + " shows " +
                   seen.name().toStdString() + " for " + b.colour.name().toStdString() + "; ";
    }
    return out;
}

using RemoteControlProgramTest = RemoteSessionTest;

TEST_F(RemoteControlProgramTest, ScreenInputAndTheEndGoThroughTheRealWindows) {
    request_access();
    if (HasFatalFailure()) return;
    answer("Fernsteuerung erlauben");
    if (HasFatalFailure()) return;

    // B's user has a picture and a window of their own on the screen.
    testsupport::TestClient b_screen(b_->display());
    ASSERT_TRUE(b_screen.ok());
    b_screen.open_picture(0, 0, kWidth, kHeight, pattern());
    b_screen.open_recorder(kRecorderX, kRecorderY, kRecorderW, kRecorderH);

    auto window = a_->session_page(std::chrono::seconds(30));
    ASSERT_TRUE(window) << a_->output();
    ASSERT_TRUE(window->wait_for("document.querySelector('canvas')", std::chrono::seconds(20)));
    const double pixel_ratio = window->evaluate("window.devicePixelRatio").value_or(1.0).toDouble();
    std::string mismatch = "not looked";
    wait_until(
        [&] {
            auto fit = canvas_fit(*window);
            mismatch = fit ? blocks_mismatch(window->screenshot(), *fit, pixel_ratio) : "no canvas";
            return mismatch.empty();
        },
        std::chrono::seconds(30));
    ASSERT_EQ(mismatch, "") << window->text().toStdString() << a_->output() << b_->output();

    // A click on the recorder's middle, as A's window shows it.
    b_screen.drain();
    const auto fit = canvas_fit(*window);
    ASSERT_TRUE(fit);
    const QPointF target = fit->at(kRecorderX + kRecorderW / 2.0, kRecorderY + kRecorderH / 2.0);
    ASSERT_TRUE(window->click_at(target.x(), target.y()));
    std::vector<SeenEvent> buttons;
    wait_until(
        [&] {
            for (const SeenEvent& e : b_screen.drain(std::chrono::milliseconds(50)))
                if (e.type == SeenEvent::Type::ButtonDown || e.type == SeenEvent::Type::ButtonUp)
                    buttons.push_back(e);
            return buttons.size() >= 2;
        },
        std::chrono::seconds(10));
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].type, SeenEvent::Type::ButtonDown);
    EXPECT_EQ(buttons[1].type, SeenEvent::Type::ButtonUp);
    for (const SeenEvent& e : buttons) {
        EXPECT_EQ(e.detail, 1u);
        // One pixel of A's window spans 1 / scale of B's.
        EXPECT_NEAR(e.root_x, kRecorderX + kRecorderW / 2, 2 / fit->scale);
        EXPECT_NEAR(e.root_y, kRecorderY + kRecorderH / 2, 2 / fit->scale);
    }

    // A typed word arrives as its keys, in order (X keycodes of the keys'
    // positions: evdev + 8).
    ASSERT_TRUE(window->type_letters("kestavon")) << window->last_error().toStdString();
    const std::vector<unsigned> word = {45, 26, 39, 28, 38, 55, 32, 57};
    std::vector<unsigned> pressed;
    std::size_t released = 0;
    wait_until(
        [&] {
            for (const SeenEvent& e : b_screen.drain(std::chrono::milliseconds(50))) {
                if (e.type == SeenEvent::Type::KeyDown) pressed.push_back(e.detail);
                if (e.type == SeenEvent::Type::KeyUp) ++released;
            }
            return pressed.size() >= word.size() && released >= word.size();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(pressed, word);
    EXPECT_EQ(released, word.size());
    EXPECT_TRUE(b_screen.keys_down().empty());

    // A's user closes the session window: the session ends at both ends.
    ASSERT_TRUE(
        b_->main_page()->wait_for("document.querySelector('tr[data-session]')", std::chrono::seconds(10)));
    testsupport::TestClient a_screen(a_->display());
    ASSERT_TRUE(a_screen.ok());
    ASSERT_TRUE(a_screen.close_window_titled(" – KESTAVON"));
    EXPECT_TRUE(
        wait_until([&] { return !a_screen.has_window_titled(" – KESTAVON"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(
        a_->main_page()->wait_for("!document.querySelector('tr[data-session]')", std::chrono::seconds(20)))
        << session_rows(*a_->main_page()) << a_->output();
    EXPECT_TRUE(
        b_->main_page()->wait_for("!document.querySelector('tr[data-session]')", std::chrono::seconds(20)))
        << session_rows(*b_->main_page()) << b_->output();
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
