#pragma once
// The fixture of the tests of whole programs: a folder of its own, the test
// rendezvous server, and instances of the real program started on demand.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "program_instance.h"
#include "qt_harness.h"

namespace kestavon::desktop::qt::testkit {

class ProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own event loop drives the debugging connections.
        if (auto why = start_qt_once()) GTEST_SKIP() << "no display: " << *why;
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("kestavon-programs-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        std::string why;
        server_ = RendezvousProgram::start(KESTAVON_RENDEZVOUS_SERVER, &why);
        ASSERT_TRUE(server_) << why;
    }
    void TearDown() override {
        instances_.clear();
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A new instance of the program named `name`; null (with a failure) if
    // it could not start.
    ProgramInstance* start_instance(const std::string& name, const InstanceOptions& options = {}) {
        std::string why;
        auto p = ProgramInstance::start(KESTAVON_PROGRAM, name, root_, *server_, &why, options);
        EXPECT_TRUE(p) << why;
        if (!p) return nullptr;
        instances_.push_back(std::move(p));
        return instances_.back().get();
    }

    std::filesystem::path root_;
    std::unique_ptr<RendezvousProgram> server_;
    std::vector<std::unique_ptr<ProgramInstance>> instances_;
};

}  // namespace kestavon::desktop::qt::testkit
