/*
 * Finds the running executable, switches portable mode on through the environment, and ends the
 * process. Start-up failures go through fail_startup into leave_process, which does not return.
 */
#include "shell/process_start.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kestavon::desktop {

std::optional<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    // If the file was removed or replaced while running, Linux appends " (deleted)" to this link,
    // so the result need not name an existing file.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

bool apply_portable_mode(const std::filesystem::path& exe_folder) {
    if (std::getenv("KESTAVON_DATA_DIR") != nullptr) return false;
    if (exe_folder.empty()) return false;
    const auto portable = exe_folder / "portable";
    std::error_code ec;
    // A missing folder and one that cannot be examined both leave portable mode off.
    if (!std::filesystem::is_directory(portable, ec) || ec) return false;
    return ::setenv("KESTAVON_DATA_DIR", portable.c_str(), 1) == 0;
}

std::string build_failure_line(std::string_view shell_error) {
    return std::string("KESTAVON konnte nicht gestartet werden: ").append(shell_error);
}

void leave_process(int code) {
    // _Exit flushes nothing by itself, so loggers come first and then the streams they may write
    // to.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void fail_startup(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    leave_process(kStartupFailureExitCode);
}

void start_crypto_or_fail(const std::function<bool()>& start) {
    if (!start()) fail_startup("KESTAVON: libsodium konnte nicht gestartet werden");
}

}  // namespace kestavon::desktop
