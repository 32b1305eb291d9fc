// Two instances of the real program under displays of their own, at the
// project's test rendezvous server, driven through their real pages.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <random>

#include "program_instance.h"
#include "qt_harness.h"

namespace kestavon::desktop::qt::testkit {
namespace {

class TwoProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own event loop drives the debugging connections.
        if (auto why = start_qt_once()) GTEST_SKIP() << "no display: " << *why;
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("kestavon-two-programs-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        std::string why;
        server_ = RendezvousProgram::start(KESTAVON_RENDEZVOUS_SERVER, &why);
        ASSERT_TRUE(server_) << why;
        a_ = ProgramInstance::start(KESTAVON_PROGRAM, "a", root_, *server_, &why);
        ASSERT_TRUE(a_) << why;
        b_ = ProgramInstance::start(KESTAVON_PROGRAM, "b", root_, *server_, &why);
        ASSERT_TRUE(b_) << why;
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path root_;
    std::unique_ptr<RendezvousProgram> server_;
    std::unique_ptr<ProgramInstance> a_, b_;
};

QString fingerprint(DevToolsPage& page) {
    auto card = page.evaluate("document.querySelector('[data-testid=device-card]').innerText");
    if (!card) return {};
    auto m = QRegularExpression("Fingerprint\\s*\\n\\s*(\\S+)", QRegularExpression::CaseInsensitiveOption).match(card->toString());
    return m.hasMatch() ? m.captured(1) : QString();
}

QString device_id(DevToolsPage& page) {
    auto card = page.evaluate("document.querySelector('[data-testid=device-card]').innerText");
    if (!card) return {};
    auto m = QRegularExpression("(\\d{3})\\s*(\\d{3})\\s*(\\d{3})").match(card->toString());
    return m.hasMatch() ? m.captured(1) + m.captured(2) + m.captured(3) : QString();
}

TEST_F(TwoProgramsTest, BothRegisterAtOneServerWithIdentitiesAndIdsOfTheirOwn) {
    QString fingerprints[2], ids[2];
    int i = 0;
    for (ProgramInstance* p : {a_.get(), b_.get()}) {
        DevToolsPage* main = p->main_page();
        ASSERT_NE(main, nullptr) << p->output();
        EXPECT_TRUE(main->wait_for("document.body.innerText.includes('Bereit · Rendezvous konfiguriert')",
                                   std::chrono::seconds(30)))
            << main->text().toStdString() << p->output();
        // Registered at the harness's server under an ID of its own.
        EXPECT_TRUE(main->wait_for("/\\d{3}\\s*\\d{3}\\s*\\d{3}/.test("
                                   "document.querySelector('[data-testid=device-card]').innerText)",
                                   std::chrono::seconds(30)))
            << main->text().toStdString() << p->output();
        ids[i] = device_id(*main);
        fingerprints[i] = fingerprint(*main);
        EXPECT_FALSE(fingerprints[i].isEmpty()) << main->text().toStdString();
        EXPECT_TRUE(std::filesystem::is_directory(p->data_dir() / "webview")) << p->name();
        ++i;
    }
    EXPECT_NE(fingerprints[0], fingerprints[1]);
    EXPECT_FALSE(ids[0].isEmpty());
    EXPECT_NE(ids[0], ids[1]);

    // Driven as a user would: the settings page (reached by a real click)
    // holds the server the harness started.
    DevToolsPage* a = a_->main_page();
    ASSERT_TRUE(a->click_button("Einstellungen")) << a->last_error().toStdString();
    const QString fields = "[...document.querySelectorAll('input')].map(i => i.value)";
    EXPECT_TRUE(a->wait_for(QString("%1.includes('%2') && %1.includes('%3')")
                                .arg(fields, QString::fromStdString(server_->address()),
                                     QString::fromStdString(server_->key())),
                            std::chrono::seconds(20)))
        << a->text().toStdString();
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
