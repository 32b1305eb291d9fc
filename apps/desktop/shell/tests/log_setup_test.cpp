/*
 * Checks how the shell turns a filter string and environment variables into log options, and how
 * those options act on real spdlog loggers. The parsing tests ask the finished filter for the
 * level of one target, while the sink and install tests log into a temporary C file, flush, rewind
 * and read the bytes back. Installing changes logging for the whole process, so one test body
 * makes a logger beforehand, installs, logs and then tries a second install.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <spdlog/spdlog.h>

#include "runtime/logging.h"
#include "shell/log_setup.h"
#include "test_env.h"

namespace kestavon::desktop {
namespace {

using spdlog::level::level_enum;
using testing::env_of;

TEST(LogFilter, DirectivesKeepTheDefaultAtInfoAndSetTheTargetsTheyName) {
    struct Case {
        const char* value;
        const char* target;
        level_enum expected;
    };
    // A directive covers its target and the names below it after `::`, so kestavon_core=debug
    // reaches kestavon_core::registry but leaves kestavon_core_extra at info. With warn for
    // kestavon_session and trace for its controller, controlled falls back to warn. A target given
    // twice takes the later level, and a target without a level gets trace. A bare level does not
    // move the default, and blanks are not trimmed, so the padded last row stays at info.
    const std::vector<Case> cases = {
        {"", "kestavon_core", level_enum::info},
        {"debug", "kestavon_core", level_enum::info},
        {"trace,warn", "kestavon_desktop_lib", level_enum::info},
        {"kestavon_core=debug", "kestavon_core", level_enum::debug},
        {"kestavon_core=debug", "kestavon_core::registry", level_enum::debug},
        {"kestavon_core=debug", "kestavon_core_extra", level_enum::info},
        {"kestavon_core=debug", "kestavon_session", level_enum::info},
        {"kestavon_session=warn,kestavon_session::controller=trace", "kestavon_session::controller",
         level_enum::trace},
        {"kestavon_session=warn,kestavon_session::controller=trace", "kestavon_session::controlled",
         level_enum::warn},
        {"kestavon_core=debug,kestavon_core=error", "kestavon_core", level_enum::err},
        {"KESTAVON_CORE=DEBUG", "KESTAVON_CORE", level_enum::debug},
        {"kestavon_core", "kestavon_core", level_enum::trace},
        {"kestavon_core=debug,=bogus", "kestavon_core", level_enum::debug},
        {"kestavon_core=debug,x=loud", "x", level_enum::info},
        {",,kestavon_core=off,,", "kestavon_core", level_enum::off},
        {" kestavon_core = debug ", "kestavon_core", level_enum::info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " / " + c.target);
        std::ostringstream notes;
        EXPECT_EQ(parse_log_filter(c.value, notes).level_for(c.target), c.expected);
    }
}

TEST(LogFilter, PiecesThatDoNotParseAreNotedAndSkipped) {
    std::ostringstream notes;
    // Five pieces give three notes, in input order: the empty piece is dropped without one, and
    // the good directive counts although bad ones follow.
    const auto filter = parse_log_filter("kestavon_core=debug,x=loud,a b=info,,=warn", notes);
    EXPECT_EQ(filter.level_for("kestavon_core"), level_enum::debug);
    EXPECT_EQ(notes.str(),
              "ignoring `x=loud`: invalid filter directive\n"
              "ignoring `a b=info`: invalid filter directive\n"
              "ignoring `=warn`: invalid filter directive\n");
}

TEST(LogOptions, NoColorOnlyWithAValue) {
    std::ostringstream notes;
    EXPECT_TRUE(log_options_from(env_of({}), notes).color);
    struct Case {
        const char* no_color;
        bool color;
    };
    // The value is not interpreted: 0 or a single blank turns colour off just as 1 does. An empty
    // value or bytes that are not valid UTF-8 count as unset.
    for (const Case& c : std::vector<Case>{
             {"", true},
             {"1", false},
             {"0", false},
             {" ", false},
             {"ja bitte, ohne Farbe", false},
             {"\xC3\xBC", false},     // ü
             {"\xFF", true},          // not UTF-8: as if unset
             {"1\xC3", true},         // a character cut off
             {"\xED\xA0\x80", true},  // a surrogate
         }) {
        SCOPED_TRACE(c.no_color);
        EXPECT_EQ(log_options_from(env_of({{"NO_COLOR", c.no_color}}), notes).color, c.color);
    }
    EXPECT_EQ(log_options_from(env_of({{"SPDLOG_LEVEL", "kestavon_core=trace"}}), notes)
                  .filter.level_for("kestavon_core"),
              level_enum::trace);
}

// Returns the raw bytes of one logged warning. The flush has to come before the rewind, and the
// rewind before the read, since a C stream needs repositioning between writing and reading.
std::string written_by(bool color) {
    std::FILE* f = std::tmpfile();
    auto sink = make_log_sink(color, f);
    spdlog::logger logger("kestavon_desktop_lib::settings", sink);
    logger.warn("settings.json unlesbar, Standardwerte error=\"x\"");
    logger.flush();
    std::rewind(f);
    std::string out;
    char buf[512];
    while (const auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
}

TEST(LogSink, OneLinePerEventWithTimeLevelTargetAndMessageColouredOnRequest) {
    const auto plain = written_by(false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 1);
    EXPECT_NE(plain.find("Z warning kestavon_desktop_lib::settings: settings.json unlesbar"), std::string::npos)
        << plain;
    // With a stamp of the form YYYY-MM-DDT, index 4 is the first dash and index 10 the T, so
    // nothing may stand before the time.
    EXPECT_EQ(plain[4], '-');
    EXPECT_EQ(plain[10], 'T');
    const auto coloured = written_by(true);
    // The target is a regular file, so the flag alone decides about colour and no terminal check
    // overrides it.
    EXPECT_NE(coloured.find('\x1b'), std::string::npos) << "colours also into a file or pipe";
}

TEST(LogInstall, EveryLoggerFollowsTheOutputAndASecondInstallFails) {
    std::ostringstream notes;
    const auto filter = parse_log_filter("kestavon_core=debug", notes);
    auto before = rt::logger("kestavon_early");  // made before the output exists
    std::FILE* f = std::tmpfile();
    auto sink = make_log_sink(false, f);
    ASSERT_TRUE(install_logging(filter, sink));
    before->info("early target");
    rt::logger("kestavon_core")->debug("core debug");
    // No directive names kestavon_session, so it stays at the default info: this line is dropped
    // and the next one passes.
    rt::logger("kestavon_session")->debug("session debug");
    rt::logger("kestavon_session")->info("session info");
    // Goes through spdlog's default logger, which carries the name kestavon once the install has
    // run.
    spdlog::info("plain interface");
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    EXPECT_NE(out.find("kestavon_early: early target"), std::string::npos) << out;
    EXPECT_NE(out.find("kestavon_core: core debug"), std::string::npos) << out;
    EXPECT_EQ(out.find("session debug"), std::string::npos) << out;
    EXPECT_NE(out.find("kestavon_session: session info"), std::string::npos) << out;
    EXPECT_NE(out.find("kestavon: plain interface"), std::string::npos) << out;

    // Even the same filter and sink are refused the second time, with an error returned instead of
    // a silent replacement.
    const auto again = install_logging(filter, sink);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Unable to install global subscriber")) << again.error();
}

}  // namespace
}  // namespace kestavon::desktop
