#pragma once
// BGRA to I420 with BT.601 limited-range coefficients (luma 16..235).
//
// The coefficients are multiples of 1/256, so the single-precision formula
//   Y = R·0.2578125 + G·0.50390625 + B·0.09765625 + 16
// (and U, V from the averaged 2 × 2 block) is exact for 8-bit inputs; the
// result is truncated, not rounded. The implementation computes the same
// bytes with integers.

#include <cstddef>
#include <cstdint>

namespace kestavon::video {

// Converts the top-left width × height pixels of a BGRA picture whose rows lie
// src_stride bytes apart. width and height must be even. The planes are packed:
// y holds width × height bytes, u and v (width/2) × (height/2) each.
// Runs the AVX2 kernel where the CPU has it, else the portable loops; both give
// the same bytes.
void bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

// The two implementations behind bgra_to_i420, callable one by one so that the
// tests hold each of them to the formula whatever CPU they run on.
namespace detail {
bool avx2_supported();
void bgra_to_i420_portable(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                           std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);
// Only where avx2_supported(); it falls back to the portable loops on builds
// without the kernel (not x86-64).
void bgra_to_i420_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                       std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);
}  // namespace detail

}  // namespace kestavon::video
