// The test account service as a program, for trying the account page by hand:
// point the setting api_url at the address it prints.
//
//   kestavon_account_service [--listen ADDR:PORT] [--tls-dir DIR] [--account EMAIL:PASSWORD]
//
// Prints "listening <base URL>" once it accepts (port 0: a free one, named
// there), a line "code <email> <channel> <code>" for every verification code
// it "sends" and "claimed <email> <device ID>" for every device claimed. Plain http on
// loopback by default (the desktop program accepts http only on
// 127.0.0.1 and localhost); with --tls-dir it speaks https with a fresh test
// certificate authority whose certificate it writes to DIR/ca.pem (for curl
// --cacert; the desktop program trusts only the system's store). --account
// adds a verified account to sign in with; it may be given more than once.
// Runs until SIGINT or SIGTERM.

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "support/account/account_service.h"
#include "support/account/test_ca.h"
#include "support/general/server_program.h"

using namespace kestavon;

int main(int argc, char** argv) {
    testsupport::AccountService::Config config;
    config.port = 8080;
    std::optional<std::filesystem::path> tls_dir;
    std::vector<std::pair<std::string, std::string>> accounts;
    const bool parsed = testsupport::parse_options(
        argc, argv, "kestavon_account_service [--listen ADDR:PORT] [--tls-dir DIR] [--account EMAIL:PASSWORD]",
        [&](const std::string& flag, const std::string& value) -> std::optional<std::string> {
            if (flag == "--listen") {
                const auto colon = value.rfind(':');
                if (colon == std::string::npos) return "--listen wants ADDR:PORT";
                try {
                    const unsigned long port = std::stoul(value.substr(colon + 1));
                    if (port > 65535) return "--listen: port out of range";
                    config.port = static_cast<std::uint16_t>(port);
                } catch (...) {
                    return "--listen wants ADDR:PORT";
                }
                config.bind_host = value.substr(0, colon);
            } else if (flag == "--tls-dir") {
                tls_dir = value;
            } else if (flag == "--account") {
                const auto colon = value.find(':');
                if (colon == std::string::npos) return "--account wants EMAIL:PASSWORD";
                accounts.emplace_back(value.substr(0, colon), value.substr(colon + 1));
            } else {
                return "unknown option " + flag;
            }
            return std::nullopt;
        });
    if (!parsed) return 2;

    if (tls_dir) {
        try {
            const auto certs = testsupport::make_test_certificates();
            std::filesystem::create_directories(*tls_dir);
            testsupport::write_pem(*tls_dir / "ca.pem", certs.ca_pem);
            config.tls = certs.server;
            std::cout << "ca " << (*tls_dir / "ca.pem").string() << std::endl;
        } catch (const std::exception& e) {
            std::cerr << "cannot make the test certificates: " << e.what() << "\n";
            return 1;
        }
    }
    auto service = testsupport::AccountService::start(config);
    if (!service) {
        std::cerr << "cannot start: " << service.error() << "\n";
        return 1;
    }
    (*service)->book().on_note = [](const std::string& line) { std::cout << line << std::endl; };
    for (const auto& [email, password] : accounts) (*service)->book().add_account(email, password);
    std::cout << "listening " << (*service)->base_url(config.tls ? "localhost" : config.bind_host) << std::endl;

    rt::Runtime runtime(rt::RuntimeOptions{1, 1});
    testsupport::wait_for_stop_signal(runtime.io_context());
    (*service)->stop();
    return 0;
}
