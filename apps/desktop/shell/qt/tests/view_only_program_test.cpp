// A view-only session between two instances of the real program: the
// controlled user grants "Nur ansehen" in the access-request dialog.
#include <gtest/gtest.h>

#include "remote_session_fixture.h"

namespace kestavon::desktop::qt::testkit {
namespace {

using ViewOnlyProgramTest = RemoteSessionTest;

TEST_F(ViewOnlyProgramTest, GrantedInTheDialogTheWindowSaysSoAndNoInputArrives) {
    // An ID nobody registered fails on the card with a reason, asks nobody,
    // and the card takes the next one.
    const QString nobody = a_id_ != "999999999" && b_id_ != "999999999" ? "999999999" : "999999998";
    connect_to(nobody);
    if (HasFatalFailure()) return;
    DevToolsPage& a = *a_->main_page();
    EXPECT_TRUE(
        a.wait_for("document.querySelector('[data-testid=connect-card] [id$=-error]')"
                   "?.textContent.trim().length > 0",
                   std::chrono::seconds(30)))
        << a.text().toStdString() << a_->output();
    EXPECT_FALSE(
        b_->main_page()->evaluate("!!document.querySelector('[role=dialog]')").value_or(true).toBool());

    request_access();
    if (HasFatalFailure()) return;
    answer("Nur ansehen");
    if (HasFatalFailure()) return;

    auto window = a_->session_page(std::chrono::seconds(30));
    ASSERT_TRUE(window) << a_->output();
    EXPECT_TRUE(window->wait_for(
        "document.querySelector('[aria-label=Sitzung]')?.textContent.includes('Nur ansehen')",
        std::chrono::seconds(20)))
        << window->text().toStdString();
    // Both ends list it, each in its own role.
    EXPECT_TRUE(a_->main_page()->wait_for(
        "[...document.querySelectorAll('tr[data-session]')].some(r => r.textContent.includes('Steuert'))",
        std::chrono::seconds(20)))
        << session_rows(*a_->main_page());
    EXPECT_TRUE(
        b_->main_page()->wait_for("[...document.querySelectorAll('tr[data-session]')].some(r => "
                                  "r.textContent.includes('Wird gesteuert'))",
                                  std::chrono::seconds(20)))
        << session_rows(*b_->main_page());

    // A window over all of B's screen would see any pointer or key the
    // session delivered.
    testsupport::TestClient b_screen(b_->display());
    ASSERT_TRUE(b_screen.ok());
    b_screen.open_recorder(0, 0, 1280, 800);
    b_screen.warp_pointer(10, 10);
    b_screen.drain();
    ASSERT_TRUE(window->evaluate("document.querySelector('canvas').focus(), true"));
    auto canvas = window->evaluate(
        "(() => { const r = document.querySelector('canvas').getBoundingClientRect();"
        " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    ASSERT_TRUE(canvas && canvas->isArray());
    ASSERT_TRUE(window->click_at(canvas->toArray()[0].toDouble(), canvas->toArray()[1].toDouble()));
    ASSERT_TRUE(window->type_letters("kestavon")) << window->last_error().toStdString();
    const auto seen = b_screen.drain(std::chrono::milliseconds(1500));
    for (const auto& e : seen)
        ADD_FAILURE() << "delivered: event type " << static_cast<int>(e.type) << " detail " << e.detail
                      << " at " << e.root_x << "," << e.root_y;
    const auto pointer = b_screen.pointer();
    EXPECT_EQ(pointer.x, 10);
    EXPECT_EQ(pointer.y, 10);
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
