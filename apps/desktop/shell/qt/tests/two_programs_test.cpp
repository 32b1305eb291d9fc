// Two instances of the real program under displays of their own, at the
// project's test rendezvous server, driven through their real pages.
#include <gtest/gtest.h>

#include "programs_fixture.h"

namespace kestavon::desktop::qt::testkit {
namespace {

class TwoProgramsTest : public ProgramsTest {
protected:
    void SetUp() override {
        ProgramsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        a_ = start_instance("a");
        b_ = start_instance("b");
        ASSERT_TRUE(a_ && b_);
    }

    ProgramInstance* a_ = nullptr;
    ProgramInstance* b_ = nullptr;
};

TEST_F(TwoProgramsTest, BothRegisterAtOneServerWithIdentitiesAndIdsOfTheirOwn) {
    QString fingerprints[2], ids[2];
    int i = 0;
    for (ProgramInstance* p : {a_, b_}) {
        DevToolsPage* main = p->main_page();
        ASSERT_NE(main, nullptr) << p->output();
        EXPECT_TRUE(main->wait_for("document.body.innerText.includes('Bereit · Rendezvous konfiguriert')",
                                   std::chrono::seconds(30)))
            << main->text().toStdString() << p->output();
        // Registered at the harness's server under an ID of its own.
        ids[i] = p->registered_id();
        EXPECT_FALSE(ids[i].isEmpty()) << main->text().toStdString() << p->output();
        fingerprints[i] = p->fingerprint();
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
    EXPECT_TRUE(a->wait_for(
        QString("%1.includes('%2') && %1.includes('%3')")
            .arg(fields, QString::fromStdString(server_->address()), QString::fromStdString(server_->key())),
        std::chrono::seconds(20)))
        << a->text().toStdString();
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
