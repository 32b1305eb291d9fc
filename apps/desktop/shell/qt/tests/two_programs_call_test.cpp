// A video call between two instances of the real program. Each runs in a
// network namespace of its own, the two joined by a veth pair: the web
// engine's ICE finds no candidate on loopback alone, and the host's own
// interfaces must stay out of the test. The rendezvous server listens on A's
// end of the pair. The camera and microphone are the web engine's fake
// devices; the permission to use them comes from the program's own rule, as
// for a user (the engine's switch that answers the prompt itself would
// bypass it).
#include <gtest/gtest.h>

#include <random>

#include "program_instance.h"
#include "qt_harness.h"
#include "session_steps.h"
#include "support/net/mdns_netns.h"

namespace kestavon::desktop::qt::testkit {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAddressA = "10.77.0.1";
constexpr const char* kAddressB = "10.77.0.2";

class TwoProgramsCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = start_qt_once()) GTEST_SKIP() << "no display: " << *why;
        if (!testsupport::running_as_root()) GTEST_SKIP() << "network namespaces need root";
        std::string why;
        ns_a_ = testsupport::MdnsNetns::create(why);
        if (ns_a_) ns_b_ = testsupport::MdnsNetns::create(why);
        if (!ns_b_) GTEST_SKIP() << "no network namespace: " << why;
        if (!testsupport::link_netns(*ns_a_, std::string(kAddressA) + "/30", *ns_b_, std::string(kAddressB) + "/30",
                                     why))
            GTEST_SKIP() << "no veth pair between the namespaces: " << why;
        // Without a permission it remembers, the web engine gathers candidates
        // on the default route's interface only: each end's route leads over
        // the pair.
        if (!ns_a_->run({"ip", "route", "add", "default", "via", kAddressB}, 5s) ||
            !ns_b_->run({"ip", "route", "add", "default", "via", kAddressA}, 5s))
            GTEST_SKIP() << "no default route over the veth pair";

        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("kestavon-call-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        server_ = RendezvousProgram::start(KESTAVON_RENDEZVOUS_SERVER, &why, std::string(kAddressA) + ":0",
                                           ns_a_->name());
        ASSERT_TRUE(server_) << why;
        InstanceOptions options;
        options.netns = ns_a_->name();
        a_ = ProgramInstance::start(KESTAVON_PROGRAM, "a", root_, *server_, &why, options);
        ASSERT_TRUE(a_) << why;
        options.netns = ns_b_->name();
        b_ = ProgramInstance::start(KESTAVON_PROGRAM, "b", root_, *server_, &why, options);
        ASSERT_TRUE(b_) << why;
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        server_.reset();
        ns_a_.reset();
        ns_b_.reset();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    std::unique_ptr<testsupport::MdnsNetns> ns_a_, ns_b_;
    std::filesystem::path root_;
    std::unique_ptr<RendezvousProgram> server_;
    std::unique_ptr<ProgramInstance> a_, b_;
};

const QString kCallPanel = "document.querySelector('[role=dialog][data-phase]')";
QString phase_is(const char* phase) {
    return QString("%1?.getAttribute('data-phase') === '%2'").arg(kCallPanel, phase);
}

// The peer's picture plays: it has a size and its clock moves on.
bool remote_video_plays(DevToolsPage& page) {
    const QString video = "document.querySelector('video[aria-label=\"Video der Gegenseite\"]')";
    if (!page.wait_for(video + "?.videoWidth > 0 && !" + video + ".paused", 15s)) return false;
    auto first = page.evaluate(video + ".currentTime");
    return first && page.wait_for(QString("%1.currentTime > %2").arg(video).arg(first->toDouble()), 10s);
}

// Keeps every peer connection the page makes, with the candidates it
// gathered and was given, for the checks and the failure messages.
const QString kWatchPeerConnections = R"((() => {
  const Native = window.RTCPeerConnection;
  window.__connections = [];
  window.RTCPeerConnection = function (configuration) {
    const c = new Native(configuration);
    c.gathered = [];
    c.given = [];
    c.addEventListener('icecandidate', (e) => e.candidate && c.gathered.push(e.candidate.candidate));
    const add = c.addIceCandidate.bind(c);
    c.addIceCandidate = (candidate) => { c.given.push(candidate?.candidate ?? ''); return add(candidate); };
    window.__connections.push(c);
    return c;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
  return true;
})())";
const QString kPeerConnections =
    "JSON.stringify((window.__connections || []).map(c => ({state: c.connectionState, ice: c.iceConnectionState,"
    " gathering: c.iceGatheringState, gathered: c.gathered, given: c.given})))";

QString connections(DevToolsPage& page) {
    auto v = page.evaluate(kPeerConnections);
    return v ? v->toString() : page.last_error();
}

TEST_F(TwoProgramsCallTest, CallFromTheSessionWindowRingsIsAcceptedPlaysAndHangsUpOnBoth) {
    std::string why;
    auto session = connect_with_approval(*a_, *b_, &why);
    ASSERT_NE(session, nullptr) << why;
    DevToolsPage* b = b_->main_page();
    ASSERT_TRUE(session->wait_for("document.querySelector('button[aria-label=\"Videoanruf starten\"]')", 20s))
        << session->text().toStdString();

    ASSERT_TRUE(session->evaluate(kWatchPeerConnections));
    ASSERT_TRUE(b->evaluate(kWatchPeerConnections));

    // The call rings in B's main window and is answered there.
    ASSERT_TRUE(session->wait_for("document.body.innerText.includes('Verbunden')", 20s)) << session->text().toStdString();
    ASSERT_TRUE(click_when_still(*session, "Videoanruf starten"));
    ASSERT_TRUE(session->wait_for(phase_is("calling"), 10s)) << session->text().toStdString();
    ASSERT_TRUE(b->wait_for(phase_is("ringing"), 20s)) << b->text().toStdString() << session->text().toStdString();
    EXPECT_TRUE(b->text().contains("Eingehender Videoanruf"));
    ASSERT_TRUE(click_when_still(*b, "Annehmen"));
    EXPECT_TRUE(session->wait_for(phase_is("active"), 20s))
        << connections(*session).toStdString() << "\n" << connections(*b).toStdString();
    EXPECT_TRUE(b->wait_for(phase_is("active"), 20s)) << connections(*b).toStdString() << b_->output();
    EXPECT_TRUE(remote_video_plays(*session)) << session->last_error().toStdString();
    EXPECT_TRUE(remote_video_plays(*b)) << b->last_error().toStdString();

    // Only the pair's addresses (or the names the engine hides them behind)
    // were offered: nothing of the host's own interfaces.
    const QString only_the_pair = QString(
        "window.__connections.every(c => c.gathered.length > 0 && c.gathered.every(line => {"
        " const address = line.split(' ')[4]; return address.endsWith('.local') || address === '%1'"
        " || address === '%2'; }))").arg(kAddressA, kAddressB);
    EXPECT_TRUE(session->wait_for(only_the_pair, 1s)) << connections(*session).toStdString();
    EXPECT_TRUE(b->wait_for(only_the_pair, 1s)) << connections(*b).toStdString();
    // The permission rule grants camera and microphone to our own pages (the
    // call above got both without any prompt) and refuses the rest.
    const auto notifications = session->evaluate("Notification.requestPermission()");
    EXPECT_TRUE(notifications && notifications->toString() == "denied")
        << (notifications ? notifications->toString() : session->last_error()).toStdString();

    // A hangs up; the call ends on both sides.
    ASSERT_TRUE(click_when_still(*session, "Auflegen"));
    EXPECT_TRUE(session->wait_for(phase_is("ended"), 10s)) << session->text().toStdString();
    EXPECT_TRUE(b->wait_for(phase_is("ended"), 10s)) << b->text().toStdString();
    EXPECT_TRUE(b->text().contains("Anruf beendet")) << b->text().toStdString();
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
