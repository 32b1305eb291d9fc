// The web storage at the shell's end: a window's page starts on an origin
// the engine already committed, shutdown returns only once the page's last
// localStorage change is in the profile's database on disk, and the wait for
// a database's close that it is built on.
#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEngineHistory>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/unique_fd.h"
#include "shell/qt/storage_close.h"
#include "shell/qt/tests/qt_harness.h"
#include "shell/qt/web_profile.h"
#include "support/general/temp_dir.h"

namespace kestavon::desktop::qt::testkit {
namespace {

// Every byte of the database's files: its log and tables hold keys and
// values as they are.
std::string database_bytes(const std::filesystem::path& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

class WebStorageTest : public ShellTest {};

// The documents the windows' frames load, in order.
class FrameLoads : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
            urls.push_back(info.requestUrl().toString());
    }
    std::vector<QString> urls;
};

TEST_F(WebStorageTest, AWindowLoadsItsPageAfterAnEmptyDocumentOfTheOriginAndCannotGoBackToIt) {
    start_shell();
    ASSERT_FALSE(HasFatalFailure());
    FrameLoads loads;
    main_window().page()->profile()->setUrlRequestInterceptor(&loads);
    ASSERT_TRUE(await_js(main_window(), "probe.invoke('session_open_window', {session: 5, title: 'x'})")["ok"]
                    .toBool());
    ShellWindow* w = ready_window("session-5");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(wait_until([&] { return !w->page()->history()->canGoBack(); }));
    main_window().page()->profile()->setUrlRequestInterceptor(nullptr);

    ASSERT_EQ(loads.urls.size(), 2u);
    EXPECT_EQ(loads.urls[0], "kestavon://app/.blank");
    EXPECT_TRUE(loads.urls[1].startsWith("kestavon://app/index.html")) << loads.urls[1].toStdString();
    EXPECT_EQ(w->page()->history()->count(), 1);
    // The page works on the storage it shares with the main window.
    EXPECT_EQ(js(*w, QStringLiteral("localStorage.setItem('kestavon.theme', 'light'), 1")), QJsonValue(1));
    EXPECT_EQ(js(main_window(), QStringLiteral("localStorage.getItem('kestavon.theme')")),
              QJsonValue("light"));
}

TEST_F(WebStorageTest, ShutdownReturnsWithTheLastChangeOnDisk) {
    start_shell();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(js(main_window(), QStringLiteral("localStorage.setItem('kestavon.theme', 'hell'), 1")),
              QJsonValue(1));
    shell_->shutdown();
    // Read before anything else runs: the engine writes such a change only
    // seconds later, or when its storage ends after the profile is gone.
    const std::string bytes = database_bytes(web_storage_lock_file(data_dir_).parent_path());
    EXPECT_NE(bytes.find("kestavon.theme"), std::string::npos);
    EXPECT_NE(bytes.find("hell"), std::string::npos);
}

class StorageCloseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = start_qt_once()) GTEST_SKIP() << "no display: " << *why;
    }
    void hold_open() {
        fd_ = rt::UniqueFd(::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd_.valid());
    }

    testsupport::TempDir dir_;
    const std::filesystem::path lock_ = dir_ / "LOCK";
    rt::UniqueFd fd_;
};

TEST_F(StorageCloseTest, NoDatabaseOrAClosedOneNeedsNoWait) {
    // A generous limit: a wait that is not cut short would show as a time-out.
    const auto long_limit = std::chrono::milliseconds(30'000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_storage_close(lock_, long_limit), StorageClose::Closed);  // never created
    hold_open();
    fd_.reset();
    EXPECT_EQ(wait_for_storage_close(lock_, long_limit), StorageClose::Closed);  // closed before
    EXPECT_LT(std::chrono::steady_clock::now() - started, long_limit);
}

TEST_F(StorageCloseTest, WaitEndsWhenTheDatabaseClosesItsLockFile) {
    hold_open();
    // A second descriptor on the same file: the wait goes on until both are closed.
    rt::UniqueFd other(::open(lock_.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    int closes = 0;
    QTimer first, second;
    first.setSingleShot(true);
    second.setSingleShot(true);
    QObject::connect(&first, &QTimer::timeout, [&] {
        other.reset();
        ++closes;
        second.start(20);
    });
    QObject::connect(&second, &QTimer::timeout, [&] {
        fd_.reset();
        ++closes;
    });
    first.start(20);
    EXPECT_EQ(wait_for_storage_close(lock_, std::chrono::milliseconds(30'000)), StorageClose::Closed);
    EXPECT_EQ(closes, 2);
}

TEST_F(StorageCloseTest, DatabaseThatStaysOpenEndsTheWaitAtTheLimit) {
    hold_open();
    EXPECT_EQ(wait_for_storage_close(lock_, std::chrono::milliseconds(50)), StorageClose::TimedOut);
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
