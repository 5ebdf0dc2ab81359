// Scratch storage of one call, zero-filled, sized in std::size_t.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace corvane {

// Scratch of a x b x c zeros, sized in std::size_t; a size that does not fit
// throws std::length_error, as an allocation that fails throws bad_alloc.
inline std::vector<double> scratch(int a, int b = 1, int c = 1) {
  std::size_t ab = 0, abc = 0;
  if (a < 0 || b < 0 || c < 0 ||
      __builtin_mul_overflow(std::size_t(a), std::size_t(b), &ab) ||
      __builtin_mul_overflow(ab, std::size_t(c), &abc))
    throw std::length_error("corvane: scratch size");
  return std::vector<double>(abc);
}

}  // namespace corvane
