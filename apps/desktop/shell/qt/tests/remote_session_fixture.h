#pragma once
// Two instances of the real program, A asking for B's screen through its
// connect card and B answering in its access-request dialog, as their users
// would; B's display holds X clients of the test's own.

#include <gtest/gtest.h>

#include <QJsonArray>

#include <chrono>
#include <memory>
#include <string>

#include "programs_fixture.h"
#include "support/remote/x11_test_client.h"

namespace kestavon::desktop::qt::testkit {

class RemoteSessionTest : public ProgramsTest {
protected:
    void SetUp() override {
        ProgramsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        a_ = start_instance("controller");
        b_ = start_instance("controlled");
        ASSERT_TRUE(a_ && b_);
        // Device IDs come only from the server.
        a_id_ = a_->registered_id();
        b_id_ = b_->registered_id();
        ASSERT_EQ(a_id_.size(), 9) << a_->output();
        ASSERT_EQ(b_id_.size(), 9) << b_->output();
    }

    static QString spaced(const QString& id) { return id.left(3) + " " + id.mid(3, 3) + " " + id.right(3); }

    // A types an ID into the connect card and clicks "Verbinden".
    void connect_to(const QString& id) {
        DevToolsPage& a = *a_->main_page();
        ASSERT_TRUE(a.type_text("[data-testid=connect-card] input[inputmode=numeric]", spaced(id)))
            << a.last_error().toStdString();
        ASSERT_TRUE(
            a.wait_for("!document.querySelector('[data-testid=connect-card] button[type=submit]').disabled",
                       std::chrono::seconds(10)));
        ASSERT_TRUE(a.click("[data-testid=connect-card] button[type=submit]"))
            << a.last_error().toStdString();
    }

    // A asks for B's screen; B's dialog shows the request with A's ID and
    // fingerprint.
    void request_access() {
        DevToolsPage& a = *a_->main_page();
        connect_to(b_id_);
        if (HasFatalFailure()) return;
        DevToolsPage& b = *b_->main_page();
        ASSERT_TRUE(b.wait_for(
            QString("document.querySelector('[role=dialog]')?.textContent.includes('%1')").arg(spaced(a_id_)),
            std::chrono::seconds(30)))
            << b.text().toStdString() << a.text().toStdString() << a_->output() << b_->output();
        const QString fingerprint = a_->fingerprint();
        ASSERT_FALSE(fingerprint.isEmpty());
        EXPECT_TRUE(b.evaluate(QString("document.querySelector('[role=dialog]').textContent.includes('%1')")
                                   .arg(fingerprint))
                        .value_or(false)
                        .toBool())
            << b.text().toStdString();
        // While B decides, A's card says what it waits for.
        EXPECT_TRUE(
            a.wait_for("document.querySelector('[data-testid=connect-card]')"
                       ".textContent.includes('Warte auf Freigabe')",
                       std::chrono::seconds(10)))
            << a.text().toStdString();
    }

    // B's user answers with this button once the dialog takes clicks.
    void answer(const QString& label) {
        DevToolsPage& b = *b_->main_page();
        const QString button = QString(
                                   "[...document.querySelectorAll('[role=dialog] button')]"
                                   ".find(e => e.innerText.trim() === '%1')")
                                   .arg(label);
        ASSERT_TRUE(b.wait_for(button + " && !" + button + ".hasAttribute('aria-disabled')",
                               std::chrono::seconds(10)))
            << b.text().toStdString();
        ASSERT_TRUE(b.click_button(label));
        EXPECT_TRUE(b.wait_for("!document.querySelector('[role=dialog]')", std::chrono::seconds(10)))
            << b.text().toStdString();
    }

    // The rows of the main page's list of active sessions, as text.
    static std::string session_rows(DevToolsPage& page) {
        return page
            .evaluate("[...document.querySelectorAll('tr[data-session]')].map(r => r.textContent).join('|')")
            .value_or(QString("?"))
            .toString()
            .toStdString();
    }

    ProgramInstance* a_ = nullptr;
    ProgramInstance* b_ = nullptr;
    QString a_id_, b_id_;
};

}  // namespace kestavon::desktop::qt::testkit
