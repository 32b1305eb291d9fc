// The real program's account page against the project's test account
// service: signing in, claiming this device and listing it, as a user does it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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
        options.env = owner_env();
        program_ = start_instance("owner", options);
        ASSERT_TRUE(program_);
    }
    void TearDown() override {
        ProgramsTest::TearDown();
        service_.reset();
    }
    // What the program's environment holds besides the fixture's own.
    virtual EnvChanges owner_env() { return {}; }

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

// The donation card hands the payment page to the desktop's URL handler and
// says what became of it. The desktop's handler is xdg-open from PATH: a
// stand-in records the address; without one nothing can open it, and the card
// says so instead of reporting the page as opened.
struct BrowserCase {
    const char* name;
    bool opener;  // a stand-in xdg-open on PATH
};

class DonationBrowserTest : public AccountPageProgramTest, public ::testing::WithParamInterface<BrowserCase> {
protected:
    EnvChanges owner_env() override {
        const auto bin = root_ / "bin";
        std::filesystem::create_directories(bin);
        if (GetParam().opener) {
            const auto opener = bin / "xdg-open";
            std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_file().string()
                                  << "'\n";
            std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        }
        return {{"PATH", bin.string()},
                {"BROWSER", std::nullopt},
                {"DEFAULT_BROWSER", std::nullopt},
                {"XDG_CURRENT_DESKTOP", std::nullopt}};
    }
    std::filesystem::path opened_file() const { return root_ / "opened"; }
};

TEST_P(DonationBrowserTest, TheCardSaysWhetherThePaymentPageWasHandedOn) {
    DevToolsPage& page = *program_->main_page();
    ASSERT_TRUE(page.click_button("Konto")) << page.last_error().toStdString();
    ASSERT_TRUE(page.wait_for("document.querySelector('input[type=email]')", std::chrono::seconds(20)))
        << page.text().toStdString() << program_->output();
    sign_in(page, kPassword);
    // The checkout button is the card's only one that ends in "unterstützen".
    const QString mark =
        "(() => { const b = [...document.querySelectorAll('button')]"
        ".find(b => /unterstützen$/.test(b.innerText.trim())); if (b) b.dataset.checkout = '1'; return !!b; "
        "})()";
    ASSERT_TRUE(page.wait_for(mark, std::chrono::seconds(20)))
        << page.text().toStdString() << program_->output();
    ASSERT_TRUE(page.click("button[data-checkout]")) << page.last_error().toStdString();

    const QString opened =
        "document.body.textContent.includes('Der Zahlungsdienst wurde im Browser geöffnet.')";
    const QString refused = "document.body.textContent.includes('Browser konnte nicht geöffnet werden: ')";
    ASSERT_TRUE(page.wait_for(opened + " || " + refused, std::chrono::seconds(20)))
        << page.text().toStdString() << program_->output();
    if (GetParam().opener) {
        EXPECT_TRUE(page.evaluate(opened).value_or(false).toBool()) << page.text().toStdString();
        std::string line;
        const bool written = wait_until(
            [&] {
                std::ifstream in(opened_file());
                return static_cast<bool>(std::getline(in, line));
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(written) << program_->output();
        EXPECT_EQ(line.rfind("https://pay.kestavon.test/checkout/", 0), 0u) << line;
    } else {
        EXPECT_TRUE(page.evaluate(refused).value_or(false).toBool()) << page.text().toStdString();
        EXPECT_FALSE(page.evaluate(opened).value_or(true).toBool()) << page.text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DonationBrowserTest,
                         ::testing::Values(BrowserCase{"UrlHandlerTakesIt", true},
                                           BrowserCase{"NoUrlHandler", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
