#pragma once
// Which addresses the program hands to the desktop's web browser.

#include <string_view>

namespace kestavon::account {

// 8 to 2048 bytes, beginning with "https://" exactly (lower case), and no
// control character (U+0000–U+001F, U+007F–U+009F) or double quote in it.
// Nothing else is checked: spaces and non-ASCII letters pass.
bool is_openable_url(std::string_view url);

}  // namespace kestavon::account
