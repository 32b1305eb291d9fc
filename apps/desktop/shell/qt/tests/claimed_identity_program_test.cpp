// A stranger on the network dials the real program directly and claims, in
// its Hello, the device ID of another registered device and its owner's
// name. The owner's dialog shows that ID and name marked as the peer's own
// claim; the genuine device's request, whose key the rendezvous server
// vouches for, is shown as it is.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "identity/device_identity.h"
#include "identity/device_key.h"
#include "identity/os_key_store.h"
#include "net/connect/peer_connection.h"
#include "net/quic/endpoint.h"
#include "protocol/version.h"
#include "remote_session_fixture.h"
#include "runtime/runtime.h"
#include "support/session/scripted_controller.h"

namespace kestavon::desktop::qt::testkit {
namespace {

using ClaimedIdentityProgramTest = RemoteSessionTest;

// The UDP port the process `pid` has bound on IPv4: its device endpoint, the
// only UDP socket the core opens.
std::optional<std::uint16_t> udp_port_of(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fds.c_str())) {
        while (dirent* e = readdir(dir)) {
            char target[128] = {};
            const std::string link = fds + "/" + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(dir);
    }
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!inodes.count(inode)) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
    return std::nullopt;
}

TEST_F(ClaimedIdentityProgramTest, AnIdClaimedWithAForeignKeyIsShownAsUnconfirmed) {
    // B's key, as its own key store holds it, for the stranger to pin.
    identity::OsKeyStore b_store(b_->data_dir() / "identity");
    auto b_key = identity::load_or_create_device_key(b_store);
    ASSERT_TRUE(b_key) << b_key.error().message();
    const auto port = udp_port_of(b_->pid());
    ASSERT_TRUE(port.has_value()) << b_->output();

    rt::Runtime runtime({2, 1});
    const net::Timings transport{};
    const identity::PublicKey pinned = b_key->public_key();
    const std::uint64_t claimed_id = a_id_.toULongLong();
    auto stranger = runtime.block_on([&]() -> asio::awaitable<
                                               std::shared_ptr<testsupport::ScriptedController>> {
        auto key = identity::DeviceKey::generate();
        asio::ip::udp::socket socket(runtime.io_context(), {asio::ip::make_address("127.0.0.1"), 0});
        auto endpoint = net::make_endpoint(std::move(socket), key, transport);
        if (!endpoint) co_return nullptr;
        auto connection = co_await net::dial(*endpoint, {asio::ip::make_address("127.0.0.1"), *port}, pinned);
        if (!connection) co_return nullptr;
        auto controller = std::make_shared<testsupport::ScriptedController>(*connection, key.public_key());
        std::optional<protocol::DeviceInfo> claim = protocol::own_device_info(claimed_id, "Erika (Buero-PC)");
        (void)co_await controller->greet(std::move(claim));
        (void)co_await controller->send(testsupport::approval_request());
        co_return controller;
    });
    ASSERT_TRUE(stranger.ok()) << stranger.error().description();
    ASSERT_TRUE(*stranger) << b_->output();

    DevToolsPage& b = *b_->main_page();
    ASSERT_TRUE(b.wait_for("!!document.querySelector('[role=dialog]')", std::chrono::seconds(30)))
        << b.text().toStdString() << b_->output();
    const QString dialog =
        b.evaluate("document.querySelector('[role=dialog]').textContent").value_or("").toString();
    EXPECT_TRUE(dialog.contains("Erika (Buero-PC) (nicht bestätigt) möchte diesen Bildschirm sehen"))
        << dialog.toStdString();
    EXPECT_TRUE(dialog.contains("Device-ID (nicht bestätigt)")) << dialog.toStdString();
    EXPECT_TRUE(dialog.contains(spaced(a_id_))) << dialog.toStdString();
    EXPECT_TRUE(dialog.contains("geprüft ist nur der Fingerprint")) << dialog.toStdString();
    answer("Ablehnen");
    if (HasFatalFailure()) return;
    auto refusal =
        runtime.block_on([&]() -> asio::awaitable<rt::Result<protocol::ControlMessage, net::NetError>> {
            co_return co_await (*stranger)->receive(std::chrono::seconds(10));
        });
    ASSERT_TRUE(refusal.ok());
    ASSERT_TRUE(refusal->ok());
    EXPECT_EQ((*refusal)->auth_result().error().code(), protocol::ERROR_CODE_REJECTED_BY_USER);

    // The genuine A, through the server, which ties its ID to its key.
    request_access();
    if (HasFatalFailure()) return;
    const QString genuine =
        b.evaluate("document.querySelector('[role=dialog]').textContent").value_or("").toString();
    EXPECT_FALSE(genuine.contains("nicht bestätigt")) << genuine.toStdString();
    answer("Ablehnen");
    runtime.stop();
    runtime.join();
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
