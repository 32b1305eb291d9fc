#pragma once
// Included by a source file where g++ 12 inlines asio's coroutine-frame
// allocator and then takes the frame's own operator delete for a mismatch
// with the aligned_alloc inside its operator new: a false alarm about asio's
// pairing, not about the including code. Only that warning is silenced, and
// only for the file that includes this header.

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 14
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
