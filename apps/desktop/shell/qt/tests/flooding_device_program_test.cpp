// A device the program connects to floods it with control messages: call
// signals with 60 kB candidates and statistics, round after round. Past what
// any honest device sends the program ends the session itself and says why
// in the session window; below that the user can still go to the sessions
// and disconnect while the flood goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "flood_device.h"
#include "programs_fixture.h"
#include "session_steps.h"

namespace kestavon::desktop::qt::testkit {
namespace {

using namespace std::chrono_literals;

class FloodingDeviceProgramTest : public ProgramsTest {
protected:
    // The program connects to the device by its ID; the session window's page.
    std::unique_ptr<DevToolsPage> connect_to_device() {
        std::string why;
        device_ = FloodDevice::start(*server_, &why);
        EXPECT_TRUE(device_) << why;
        a_ = start_instance("a");
        if (!device_ || !a_) return nullptr;
        DevToolsPage* page = a_->main_page();
        EXPECT_TRUE(page && !a_->registered_id().isEmpty()) << a_->output();
        if (!page) return nullptr;
        EXPECT_TRUE(page->type_text("input[placeholder=\"123 456 789\"]", QString::number(device_->id())))
            << page->last_error().toStdString();
        EXPECT_TRUE(click_when_still(*page, "Verbinden")) << page->last_error().toStdString();
        EXPECT_TRUE(device_->wait_granted(60s)) << a_->output();
        auto session = a_->session_page(30s);
        EXPECT_TRUE(session) << a_->output();
        if (!session) return nullptr;
        // The window follows the session's events once it has shown the
        // statistics of one: what it would miss before is not what is tested.
        bool shown = false;
        for (int i = 0; i < 30 && !shown; ++i)
            shown =
                device_->send_stats() && session->wait_for("document.body.innerText.includes('30 FPS')", 1s);
        EXPECT_TRUE(shown) << session->text().toStdString();
        return shown ? std::move(session) : nullptr;
    }
    void TearDown() override {
        device_.reset();
        ProgramsTest::TearDown();
    }

    std::unique_ptr<FloodDevice> device_;
    ProgramInstance* a_ = nullptr;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST_F(FloodingDeviceProgramTest, ADeviceSendingAtLineRateHasItsSessionEndedWithTheReason) {
    auto session = connect_to_device();
    ASSERT_TRUE(session);
    device_->start_flood(0);

    EXPECT_TRUE(device_->wait_closed(60s)) << "sent " << device_->sent() << "\n" << a_->output();
    EXPECT_TRUE(session->wait_for("document.body.innerText.includes('zu viele Steuernachrichten')", 30s))
        << session->text().toStdString();
}

TEST_F(FloodingDeviceProgramTest, UnderAFloodOfCallSignalsAndStatisticsTheUserCanStillDisconnect) {
    auto session = connect_to_device();
    ASSERT_TRUE(session);
    // 150 messages a second: within the rate of control messages, far past
    // the call signals' budgets (50 candidates of 60 kB a second).
    device_->start_flood(150);
    ASSERT_TRUE(device_->wait_sent(600, 60s)) << "sent " << device_->sent() << "\n" << a_->output();
    EXPECT_FALSE(device_->failed()) << "the session ended under a flood within the rate";

    // The user goes to the sessions and disconnects, the flood still going.
    // On a busy machine a click the page missed is made again, as a user
    // would; a program that cannot keep up with the flood (its windows
    // frozen behind a queue of events) fails all three.
    DevToolsPage& page = *a_->main_page();
    const QString row = "document.querySelector('tr[data-session]')";
    bool bye = false;
    int clicked = 0;
    for (int attempt = 0; attempt < 3 && !bye; ++attempt) {
        const bool listed =
            page.wait_for(row, 1s) || (click_when_still(page, "Sessions", 15s) && page.wait_for(row, 15s));
        if (listed && click_when_still(page, "Trennen", 15s)) ++clicked;
        bye = device_->wait_for_bye(15s);
    }
    EXPECT_TRUE(bye) << "clicked " << clicked << ", sent " << device_->sent() << "\n"
                     << page.last_error().toStdString() << "\n"
                     << page.text().toStdString() << "\n"
                     << a_->output();
    EXPECT_TRUE(page.wait_for("!document.querySelector('tr[data-session]')", 30s))
        << page.text().toStdString();
    // The dropped signals are said once in the log, not once each.
    EXPECT_EQ(occurrences(a_->output(), "mehr Anrufsignale als erlaubt"), 1u) << a_->output();
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
