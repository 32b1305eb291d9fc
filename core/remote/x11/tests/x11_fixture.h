#pragma once
// A test fixture with an Xvfb of its own, the backend on it and a runtime to
// drive the capturer's coroutines.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "remote/x11/x11_backend.h"
#include "support/general/run.h"
#include "support/remote/x11_test_client.h"
#include "support/remote/xvfb_server.h"

namespace kestavon::remote::testkit {

class X11Fixture : public testing::Test {
protected:
    // -screen 0 argument of the fixture's server.
    virtual std::string screen() const { return "1920x1080x24"; }

    void SetUp() override {
        std::string why;
        server_ = testsupport::XvfbServer::start(screen(), &why);
        if (!server_) GTEST_SKIP() << "no X server for this test: " << why;
        client_ = std::make_unique<testsupport::TestClient>(server_->display());
        ASSERT_TRUE(client_->ok()) << "cannot connect to " << server_->display();
    }

    X11Backend backend(Timings timings = {}) const {
        return X11Backend({server_->display(), pool_.get_executor(), timings});
    }

    // Runs one operation on the fixture's runtime until it completes.
    template <class T>
    T run(asio::awaitable<T> op) {
        return testsupport::run(ctx_, std::move(op));
    }

    asio::io_context ctx_;
    mutable asio::thread_pool pool_{1};
    std::unique_ptr<testsupport::XvfbServer> server_;
    std::unique_ptr<testsupport::TestClient> client_;
};

}  // namespace kestavon::remote::testkit
