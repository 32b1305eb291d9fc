// The real program's account page against the project's test account
// service: signing in, claiming this device and listing it, as a user does it.
#include <gtest/gtest.h>

#include "programs_fixture.h"

namespace kestavon::desktop::qt::testkit {
namespace {

constexpr char kEmail[] = "ada@example.org";
constexpr char kPassword[] = "correct horse battery";
// The signed-in view's devices card (its title is shown in capitals, so read
// the text as written).
const QString kSignedIn = "document.body.textContent.includes('Geräte dieses Kontos')";

class AccountPageProgramTest : public ProgramsTest {
protected:
    void SetUp() override {
        ProgramsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        service_ = AccountServiceProgram::start(KESTAVON_ACCOUNT_SERVICE,
                                                {std::string(kEmail) + ":" + kPassword}, &why);
        ASSERT_TRUE(service_) << why;
        InstanceOptions options;
        options.api_url = service_->url();
        program_ = start_instance("owner", options);
        ASSERT_TRUE(program_);
    }
    void TearDown() override {
        ProgramsTest::TearDown();
        service_.reset();
    }

    // Fills the sign-in form and sends it with the form's own button (the
    // view's "Anmelden" tab carries the same text).
    void sign_in(DevToolsPage& page, const QString& password) {
        ASSERT_TRUE(page.type_text("input[type=email]", kEmail)) << page.last_error().toStdString();
        ASSERT_TRUE(page.type_text("input[autocomplete=current-password]", password))
            << page.last_error().toStdString();
        ASSERT_TRUE(page.click("form button[type=submit]")) << page.last_error().toStdString();
    }

    std::unique_ptr<AccountServiceProgram> service_;
    ProgramInstance* program_ = nullptr;
};

TEST_F(AccountPageProgramTest, SignsInClaimsThisDeviceAndListsIt) {
    // The claim proves an ID the rendezvous server gave, so wait for it first.
    const QString id = program_->registered_id();
    ASSERT_EQ(id.size(), 9) << program_->output();
    DevToolsPage& page = *program_->main_page();
    ASSERT_TRUE(page.click_button("Konto")) << page.last_error().toStdString();
    ASSERT_TRUE(page.wait_for("document.querySelector('input[type=email]')", std::chrono::seconds(20)))
        << page.text().toStdString() << program_->output();

    // A wrong password is refused on the page and leaves the form in place.
    sign_in(page, "not the password");
    EXPECT_TRUE(page.wait_for("document.querySelector('[role=alert]')", std::chrono::seconds(20)))
        << page.text().toStdString();
    EXPECT_FALSE(page.evaluate(kSignedIn).value_or(true).toBool());

    sign_in(page, kPassword);
    ASSERT_TRUE(page.wait_for(kSignedIn, std::chrono::seconds(20)))
        << page.text().toStdString() << program_->output();
    EXPECT_TRUE(page.text().contains(kEmail)) << page.text().toStdString();

    // Not yet claimed: the card offers it, and the click proves it.
    ASSERT_TRUE(
        page.wait_for("[...document.querySelectorAll('button')]"
                      ".some(b => b.innerText.trim() === 'Dieses Gerät hinzufügen')",
                      std::chrono::seconds(20)))
        << page.text().toStdString();
    ASSERT_TRUE(page.click_button("Dieses Gerät hinzufügen"));
    EXPECT_TRUE(service_->program().wait_for_line(std::string("claimed ") + kEmail + " " + id.toStdString(),
                                                  std::chrono::seconds(20)))
        << service_->program().output() << program_->output();

    // Listed as this device, under its spaced ID, and no longer offered.
    const QString spaced = id.left(3) + " " + id.mid(3, 3) + " " + id.right(3);
    EXPECT_TRUE(page.wait_for(QString("[...document.querySelectorAll('tbody tr')].some(r =>"
                                      " r.innerText.includes('%1') && r.innerText.includes('dieses Gerät'))")
                                  .arg(spaced),
                              std::chrono::seconds(20)))
        << page.text().toStdString();
    EXPECT_FALSE(page.evaluate("document.body.textContent.includes('Dieses Gerät hinzufügen')")
                     .value_or(true)
                     .toBool())
        << page.text().toStdString();
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
