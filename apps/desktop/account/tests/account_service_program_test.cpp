// The test account service as a program, the way a run of the desktop
// program (or a person) starts it: on a free port it names, with an account
// to sign in with, naming each device claimed, ending on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sodium.h>

#include "account/device_claim.h"
#include "account/tests/exchange_bed.h"
#include "identity/device_id.h"

extern char** environ;

namespace kestavon::account {
namespace {

using namespace testing;
using nlohmann::json;

// The program with its standard output on a pipe read line by line.
class ServiceProcess {
public:
    explicit ServiceProcess(std::vector<std::string> args) {
        args.insert(args.begin(), KESTAVON_ACCOUNT_SERVICE_PROGRAM);
        // These pointers reach into the strings of args, so args must not change or go away before
        // posix_spawn returns.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
        out_ = ::fdopen(fds[0], "r");
    }
    ~ServiceProcess() {
        // Guards against signalling -1, which kill() takes as every process it may signal. The pid
        // is still set here when a failed ASSERT left the test before terminate() ran.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
    }

    // The next line without its end; empty at the end of the output.
    std::string line() {
        std::string text;
        // c is an int so that EOF stays apart from byte 0xFF. The end shows once the child is
        // gone, because the constructor closed the parent's write end; otherwise this would wait
        // forever.
        for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) text += static_cast<char>(c);
        return text;
    }
    // The exit status after SIGTERM.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The pid is reaped and may be reused, so the destructor must not signal it again.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
};

std::uint64_t a_device_id() {
    for (std::uint64_t n = 987'654'320;; ++n) {
        // Counts up to the first number the check accepts, so the id is the same on every run.
        if (identity::check_device_id(n)) return n;
    }
}

TEST(AccountServiceProgram, OnAFreePortSignsInAndNamesEachClaim) {
    ASSERT_GE(sodium_init(), 0);
    ServiceProcess service({"--listen", "127.0.0.1:0", "--account", "erika@example.test:sehr-geheim-12"});
    const std::string listening = service.line();
    // line() blocks until the service reports its address, so no call goes out too early; if the
    // program dies first, the empty line fails here.
    ASSERT_TRUE(listening.starts_with("listening http://127.0.0.1:")) << listening;
    const std::string url = listening.substr(std::string("listening ").size());
    EXPECT_NE(url, "http://127.0.0.1:0");

    ExchangeBed bed;
    const auto login = bed.call({Method::Post, "/v1/auth/login",
                                 json{{"email", "erika@example.test"}, {"password", "sehr-geheim-12"}}, false},
                                url);
    ASSERT_TRUE(login) << login;
    ASSERT_TRUE((*login)["token"].is_string()) << login->dump();
    // The login call passes false and needs no token; the calls after it pass true and depend on
    // this one being in the store.
    bed.store->put_token((*login)["token"].get<std::string>());
    const auto me = bed.call({Method::Get, "/v1/me", std::nullopt, true}, url);
    ASSERT_TRUE(me) << me;
    const auto account = parse_uuid((*me)["id"].get<std::string>());
    ASSERT_TRUE(account) << me->dump();

    identity::PublicKey key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_keypair(key.data(), secret.data());
    ClaimFields fields;
    fields.device_id = a_device_id();
    fields.name = "Werkstatt";
    fields.public_key = key;
    fields.signed_at_ms = unix_millis(std::chrono::system_clock::now());
    // The signed bytes must carry the same id and time as the body, and the account id that /v1/me
    // gave, or the signature would not match the claim.
    const auto message = claim_message(*account, fields.device_id, fields.signed_at_ms);
    crypto_sign_detached(fields.signature.data(), nullptr, message.data(), message.size(), secret.data());
    const auto claimed = bed.call({Method::Post, "/v1/devices/claim", claim_body(fields), true}, url);
    ASSERT_TRUE(claimed) << claimed;
    EXPECT_EQ(service.line(), "claimed erika@example.test " + std::to_string(fields.device_id));

    const int status = service.terminate();
    // Death by the signal itself would make WIFEXITED false, so the service has to catch SIGTERM
    // and exit on its own.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AccountServiceProgram, RefusesWhatItCannotUse) {
    // The first element spells out its type so that the type of the braced list can be deduced.
    // 70000 lies above the highest port, 65535.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--listen", "127.0.0.1"},
                                                {"--listen", "127.0.0.1:70000"},
                                                {"--account", "no-password"},
                                                {"--what", "x"},
                                                {"--listen"}}) {
        ServiceProcess service(args);
        // Waits for the output to end, so SIGTERM cannot overtake the refusal; an exited child
        // keeps its status until waitpid collects it.
        EXPECT_EQ(service.line(), "") << args[0];
        const int status = service.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0] << " " << status;
    }
}

}  // namespace
}  // namespace kestavon::account
