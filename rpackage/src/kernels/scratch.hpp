// Scratch storage: zero-filled arrays of one call, and the arena from which
// the steps of an EM iteration take theirs without touching the heap.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace corvane {

// a x b x c in std::size_t; a size that does not fit throws
// std::length_error, as an allocation that fails throws bad_alloc.
inline std::size_t scratchsize(int a, int b = 1, int c = 1) {
  std::size_t ab = 0, abc = 0;
  if (a < 0 || b < 0 || c < 0 ||
      __builtin_mul_overflow(std::size_t(a), std::size_t(b), &ab) ||
      __builtin_mul_overflow(ab, std::size_t(c), &abc))
    throw std::length_error("corvane: scratch size");
  return abc;
}

// Scratch of a x b x c zeros.
inline std::vector<double> scratch(int a, int b = 1, int c = 1) {
  return std::vector<double>(scratchsize(a, b, c));
}

// A stack of zero-filled arrays carved from one buffer reserved up front.
// take() hands out the next array, each starting on a 64-byte boundary; a
// Frame gives back, when it goes out of scope, every array taken since it
// was opened. A request beyond the reserved buffer is served from the heap
// instead (and returned with its frame), so a short reservation costs
// allocations, never a wrong result; an arena reserved with room() of every
// call it serves allocates nothing after reserve().
class Arena {
 public:
  // Doubles per alignment unit: arrays start on multiples of 64 bytes.
  static constexpr std::size_t kAlign = 8;

  // Doubles that take() of n doubles uses up.
  static std::size_t room(std::size_t n) {
    return (n + kAlign - 1) / kAlign * kAlign;
  }

  Arena() = default;
  explicit Arena(std::size_t cap) { reserve(cap); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A buffer of at least cap doubles; only with no array handed out.
  void reserve(std::size_t cap) {
    assert(top_ == 0 && extra_.empty());
    if (cap <= cap_) return;
    buf_.assign(cap + kAlign, 0.0);
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(buf_.data());
    const std::size_t skip =
        (kAlign - (a / sizeof(double)) % kAlign) % kAlign;
    base_ = buf_.data() + skip;
    cap_ = cap;
  }

  // a x b x c zeros.
  double* take(int a, int b = 1, int c = 1) {
    const std::size_t n = scratchsize(a, b, c), r = room(n);
    if (r <= cap_ - top_) {
      double* p = base_ + top_;
      top_ += r;
      for (std::size_t i = 0; i < n; ++i) p[i] = 0.0;
      return p;
    }
    extra_.emplace_back(n);
    return extra_.back().data();
  }

  std::size_t capacity() const { return cap_; }

  // The arrays handed out since a mark are given back together.
  struct Mark {
    std::size_t top, extra;
  };
  Mark mark() const { return {top_, extra_.size()}; }
  void release(const Mark& mk) {
    top_ = mk.top;
    while (extra_.size() > mk.extra) extra_.pop_back();
  }

 private:
  std::vector<double> buf_;
  double* base_ = nullptr;
  std::size_t cap_ = 0, top_ = 0;
  std::vector<std::vector<double>> extra_;
};

// The arrays a call takes from an arena, given back when it returns.
class Frame {
 public:
  explicit Frame(Arena& a) : a_(a), mk_(a.mark()) {}
  ~Frame() { a_.release(mk_); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  Arena& a_;
  Arena::Mark mk_;
};

}  // namespace corvane
