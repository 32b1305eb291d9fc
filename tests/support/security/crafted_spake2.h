#pragma once
// SPAKE2 messages a stranger can make from the group operations alone, for
// tests of what a session end does with them. Derived on their own from the
// Python library's parameters (the password scalar and the elements M and N),
// not through the program's SPAKE2; the security tests check them against
// python3-spake2.
//
// Include as "support/security/crafted_spake2.h".

#include <string>
#include <string_view>

namespace kestavon::testsupport {

// Side letter ‖ pw·M (side 'A') or pw·N (side 'B'): the message of `password`
// without its random part. Unblinded with the right password it leaves the
// neutral element.
std::string password_only_message(char side, std::string_view password);

// Side letter ‖ the encoding of the neutral element itself: no valid point.
std::string neutral_element_message(char side);

// The side letter and `bytes` (33 bytes in all when `bytes` has 32).
std::string with_side(char side, std::string_view bytes);

}  // namespace kestavon::testsupport
