#pragma once
// Replacing a file so that a crash leaves the old or the new content, never a
// torn one: write a sibling, flush it to disk, rename it over the target,
// flush the folder.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "shell/commit_gate.h"

namespace kestavon::desktop {

// The text of an errno value.
std::string errno_text(int error);

// Writes `bytes` to `tmp` (created with `mode`, truncated, links not
// followed), flushes it, renames it over `target` and flushes the folder.
// The error is "<path>: <system text>". A failure before the rename leaves
// `target` as it was; `tmp` may remain. With a `gate`, it is entered right
// before the rename; called off, `tmp` is removed and the error is
// "abgebrochen".
rt::Result<void, std::string> replace_file(const std::filesystem::path& target,
                                           const std::filesystem::path& tmp, std::string_view bytes,
                                           mode_t mode, CommitGate* gate = nullptr);

// A sibling name for a temporary copy of `target` that no other writer uses.
std::filesystem::path unique_sibling(const std::filesystem::path& target);

}  // namespace kestavon::desktop
