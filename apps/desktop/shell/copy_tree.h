#pragma once
// Copying a data folder (the carry-over of a portable data folder into the
// installed copy's data folder).

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace kestavon::desktop {

// Copies the folders and regular files below `source` into `target`,
// replacing files of the same name and leaving other files in place. Folders
// end up 0700 and files 0600 (they hold the device identity). Symbolic links
// and special files are skipped, never followed, so the copy cannot leave the
// source folder. The first failure ends the copy; what was copied stays.
// The error is "<path>: <system text>".
rt::Result<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);

// How two folders relate once both are made canonical (the target need not
// exist yet).
enum class FolderRelation { Separate, Same, Nested };
FolderRelation folder_relation(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kestavon::desktop
