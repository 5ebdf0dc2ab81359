// libFuzzer target for corvane_: decodes the input bytes into a bounded
// argument block, calls the routine once and checks, on every input, that
//   - no exception leaves the call (sanitizer reports abort on their own);
//   - info is one of the status codes of corvane.h, and an argument status
//     -(100+i) is returned exactly when argument i is the first invalid
//     argument of the block in argument order;
//   - on -(100+i) no output was written at all;
//   - bic and aic are written only on CORVANE_OK and CORVANE_NO_DENSITY (the
//     closing E-step's stop) or a failed allocation, CORVANE_NO_MEMORY;
//   - on CORVANE_OK every cluster label lies in 1..g;
//   - no array was touched beyond its declared extent (guard zones of a fixed
//     bit pattern before and after every array and scalar, in the same
//     allocation; ASan-poisoned as well, so instrumented code that reads them
//     is caught at the read, not only uninstrumented BLAS writes at the check);
//   - the read-only arguments (y, x, u, v, w and every input scalar) are
//     unchanged bit for bit.
// A violated check prints the decoded block and aborts, so libFuzzer records
// the input as a crash.
//
// Input format (a byte stream; once it runs out, bytes come from a fixed
// pseudo-random sequence, so every prefix of an input is itself an input):
//   header  n m p qb qc ne g ncov cflag itmax   one byte each (decodeDim etc.)
//           tol                                 value token
//           modes                               bit a set: array a is raw
//           seed                                seed of the structured arrays
//           outfill                             value token: incoming content
//                                               of every real output
//           clfill                              byte: incoming cluster labels
//           npatch                              byte, npatch % 17 patches
//   patches npatch times: array byte (a % 8), index hi, index lo, value token
//   arrays  for each raw array, in the order y x u v w pro beta sigma, one
//           value token per element, column-major
// Arrays are indexed a = 0..7 as y x u v w pro beta sigma. A value token is
// one byte b: b < 192 takes a second byte c and gives (256 b + c) / 2048 - 12,
// a grid over [-12, 12); b >= 192 picks kEdge[b - 192].
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "corvane.h"

namespace {

constexpr int kMaxN = 8, kMaxM = 6, kMaxP = 4, kMaxQb = 4, kMaxQc = 3,
              kMaxNe = 3, kMaxG = 4, kMaxIt = 40;

const double kInf = std::numeric_limits<double>::infinity();

double bitsToDouble(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// Values at and around the edges of double arithmetic and of the routine's
// own thresholds (the conditioning constants, the exp cut at -708, the
// starting value 0.2f).
const double kEdge[64] = {
    0.0, -0.0, 1.0, -1.0, 2.0, 0.5, -0.5, 3.0,
    10.0, -10.0, 100.0, 1e3, 1e5, -1e5, 1e8, -1e8,
    1e10, 1e20, -1e20, 1e30, 1e77, 1e150, 1e154, 1.34078079299426e154,
    1e160, 1e300, -1e300, DBL_MAX, -DBL_MAX, kInf, -kInf,
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    bitsToDouble(0x7ff4000000000001ULL),  // signalling NaN with a payload
    bitsToDouble(0x7ff8dead0000beefULL),  // quiet NaN with a payload
    1e-3, 1e-5, 1e-10, 1e-16, DBL_EPSILON, 1e-20, 1e-30, 1e-77,
    1.49166814624e-154, 1e-154, 1e-160, 1e-300, DBL_MIN, -DBL_MIN,
    DBL_MIN / 2,  // subnormal
    1e-310, -1e-310, 4.9406564584124654e-324, -4.9406564584124654e-324,
    1.0 + DBL_EPSILON, 1.0 - DBL_EPSILON / 2, 0.20000000298023224, 708.0,
    -708.0, 709.8, -745.2, 1e-2, -1e-2, 1e15};

// Byte source; past the end of the input it yields a fixed LCG sequence.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint8_t byte() {
    if (pos_ < n_) return d_[pos_++];
    lcg_ = lcg_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return std::uint8_t(lcg_ >> 56);
  }
  double value() {
    const std::uint8_t b = byte();
    if (b >= 192) return kEdge[b - 192];
    const int c = byte();
    return (256.0 * b + c) / 2048.0 - 12.0;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, pos_ = 0;
  std::uint64_t lcg_ = 0x9e3779b97f4a7c15ULL;
};

// Dimension: mostly 1..max, one byte in eight an invalid value.
int decodeDim(std::uint8_t b, int max) {
  static const int bad[8] = {0, -1, -2, -7, INT_MIN, -65536, INT_MIN + 1, 0};
  return b < 224 ? 1 + b % max : bad[b % 8];
}
// Structure code and switch: over and beyond their codes.
int decodeCode(std::uint8_t b, int lo, int span) {
  static const int far[8] = {INT_MIN, INT_MAX, -1000, 1000, 8, 9, 100, -100};
  return b < 248 ? lo + b % span : far[b % 8];
}
int decodeItmax(std::uint8_t b) {
  static const int bad[8] = {0, -1, -2, INT_MIN, 0, -5, -100, 0};
  return b < 232 ? 1 + b % kMaxIt : bad[b % 8];
}

std::size_t ext(int d) { return d > 0 ? std::size_t(d) : 0; }

// One array (or scalar) of len elements between two guard zones of kGuard
// elements holding a fixed bit pattern, all in one allocation.
template <class T>
class Guarded {
 public:
  static constexpr std::size_t kGuard = 32;
  explicit Guarded(std::size_t len) : len_(len), buf_(len + 2 * kGuard) {
    for (std::size_t i = 0; i < kGuard; ++i) {
      setCanary(buf_[i]);
      setCanary(buf_[kGuard + len + i]);
    }
  }
  ~Guarded() { unpoison(); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T* data() { return buf_.data() + kGuard; }
  const T* data() const { return buf_.data() + kGuard; }
  std::size_t size() const { return len_; }

  void poison() {
    ASAN_POISON_MEMORY_REGION(buf_.data(), kGuard * sizeof(T));
    ASAN_POISON_MEMORY_REGION(buf_.data() + kGuard + len_, kGuard * sizeof(T));
  }
  void unpoison() {
    ASAN_UNPOISON_MEMORY_REGION(buf_.data(), buf_.size() * sizeof(T));
  }
  // Index of the first guard element that lost its pattern, -1 if none;
  // negative offsets are before the array, offsets >= len after it.
  bool guardsIntact(long& where) const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (!isCanary(buf_[i])) {
        where = long(i) - long(kGuard);
        return false;
      }
      if (!isCanary(buf_[kGuard + len_ + i])) {
        where = long(len_ + i);
        return false;
      }
    }
    return true;
  }
  bool sameBits(const std::vector<T>& ref) const {
    return ref.size() == len_ &&
           (len_ == 0 || std::memcmp(data(), ref.data(), len_ * sizeof(T)) == 0);
  }
  std::vector<T> copy() const { return std::vector<T>(data(), data() + len_); }

 private:
  static void setCanary(double& d) {
    const std::uint64_t b = 0x7ff7c0deca5ecafeULL;
    std::memcpy(&d, &b, sizeof d);
  }
  static void setCanary(int& i) { i = int(0x5ac3a55cU); }
  static bool isCanary(const double& d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b == 0x7ff7c0deca5ecafeULL;
  }
  static bool isCanary(const int& i) { return i == int(0x5ac3a55cU); }

  std::size_t len_;
  std::vector<T> buf_;
};

// Noise of the structured data: uniform on [-1, 1), from a seeded LCG.
struct Noise {
  std::uint64_t state;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(state >> 11) / 4503599627370496.0 - 1.0;
  }
};

struct Block {
  int n, m, p, qb, qc, ne, g, ncov, cflag, itmax;
  double tol;
};

// The argument block in guarded storage, every array at its declared size.
struct Args {
  explicit Args(const Block& b)
      : y(ext(b.n) * ext(b.m)), n(1), m(1), p(1), qb(1), qc(1), ne(1), g(1),
        x(ext(b.m) * ext(b.p)), u(ext(b.m) * ext(b.qb)),
        v(ext(b.m) * ext(b.qc)), w(ext(b.m) * ext(b.ne)), ncov(1), cflag(1),
        itmax(1), tol(1), pro(ext(b.g)), beta(ext(b.p) * ext(b.g)),
        sigma(ext(b.ne) * ext(b.g)), dmat(ext(b.qb) * ext(b.qb) * ext(b.g)),
        theta(ext(b.g)), cluster(ext(b.n)), loglik(1), bic(1), aic(1),
        lk(ext(b.itmax)), tau(ext(b.n) * ext(b.g)), info(1) {
    *n.data() = b.n;
    *m.data() = b.m;
    *p.data() = b.p;
    *qb.data() = b.qb;
    *qc.data() = b.qc;
    *ne.data() = b.ne;
    *g.data() = b.g;
    *ncov.data() = b.ncov;
    *cflag.data() = b.cflag;
    *itmax.data() = b.itmax;
    *tol.data() = b.tol;
  }
  Guarded<double> y;
  Guarded<int> n, m, p, qb, qc, ne, g;
  Guarded<double> x, u, v, w;
  Guarded<int> ncov, cflag, itmax;
  Guarded<double> tol, pro, beta, sigma, dmat, theta;
  Guarded<int> cluster;
  Guarded<double> loglik, bic, aic, lk, tau;
  Guarded<int> info;

  Guarded<double>* reals[8] = {&y, &x, &u, &v, &w, &pro, &beta, &sigma};
};

const char* const kRealName[8] = {"y",   "x",    "u",    "v",
                                  "w",   "pro",  "beta", "sigma"};

// Structured content of array a: designs of full rank where the dimensions
// allow it, indicator groups, equal proportions, unit variances and data
// drawn around component means, so that many inputs run the whole fit.
void structured(int a, const Block& b, Guarded<double>& arr, Noise& noise) {
  double* d = arr.data();
  const int m = b.m > 0 ? b.m : 0;
  auto t = [&](int j) { return m > 1 ? double(j) / (m - 1) : 0.0; };
  switch (a) {
    case 0:  // y(i,j) = 3 (i mod g) + 2 t_j (i mod 2) + noise
      for (std::size_t e = 0; e < arr.size(); ++e) {
        const int i = int(e % ext(b.n)), j = int(e / ext(b.n));
        const int k = b.g > 0 ? i % b.g : 0;
        d[e] = 3.0 * k + 2.0 * t(j) * (i % 2) + noise.next();
      }
      break;
    case 1:  // x and u: columns 1, t, t^2, ...
    case 2:
      for (std::size_t e = 0; e < arr.size(); ++e) {
        const int j = int(e % ext(m)), c = int(e / ext(m));
        d[e] = std::pow(t(j), c);
      }
      break;
    case 3:  // v(j,c) = 1 when j = c mod qc
      for (std::size_t e = 0; e < arr.size(); ++e) {
        const int j = int(e % ext(m)), c = int(e / ext(m));
        d[e] = j % (b.qc > 0 ? b.qc : 1) == c ? 1.0 : 0.0;
      }
      break;
    case 4:  // w(j,l) = 1 when j = l mod ne
      for (std::size_t e = 0; e < arr.size(); ++e) {
        const int j = int(e % ext(m)), l = int(e / ext(m));
        d[e] = j % (b.ne > 0 ? b.ne : 1) == l ? 1.0 : 0.0;
      }
      break;
    case 5:
      for (std::size_t e = 0; e < arr.size(); ++e) d[e] = 1.0 / double(arr.size());
      break;
    case 6:  // beta(1,k) = 3 (k-1), other coefficients 0
      for (std::size_t e = 0; e < arr.size(); ++e) {
        const std::size_t r = ext(b.p);
        d[e] = e % r == 0 ? 3.0 * double(e / r) : 0.0;
      }
      break;
    default:
      for (std::size_t e = 0; e < arr.size(); ++e) d[e] = 1.0;
      break;
  }
}

void printArray(const char* name, const double* d, std::size_t len) {
  std::fprintf(stderr, "  %-7s[%zu] =", name, len);
  for (std::size_t e = 0; e < len; ++e) {
    std::uint64_t bits;
    std::memcpy(&bits, &d[e], sizeof bits);
    if (std::isnan(d[e]))
      std::fprintf(stderr, " nan(0x%016" PRIx64 ")", bits);
    else
      std::fprintf(stderr, " %.17g", d[e]);
  }
  std::fprintf(stderr, "\n");
}

void printBlock(const Block& b, const Args& a, const char* when) {
  std::fprintf(stderr,
               "argument block (%s):\n  n=%d m=%d p=%d qb=%d qc=%d ne=%d g=%d "
               "ncov=%d cflag=%d itmax=%d tol=%.17g\n",
               when, b.n, b.m, b.p, b.qb, b.qc, b.ne, b.g, b.ncov, b.cflag,
               b.itmax, b.tol);
  for (int r = 0; r < 8; ++r)
    printArray(kRealName[r], a.reals[r]->data(), a.reals[r]->size());
}

[[noreturn]] void fail(const Block& b, const Args& in, const char* what,
                       long detail) {
  std::fprintf(stderr, "\ncorvane fuzz finding: %s (%ld)\n", what, detail);
  printBlock(b, in, "inputs as decoded");
  std::abort();
}

bool printEach() {
  static const bool on = std::getenv("CORVANE_FUZZ_PRINT") != nullptr;
  return on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Reader rd(data, size);
  Block b;
  b.n = decodeDim(rd.byte(), kMaxN);
  b.m = decodeDim(rd.byte(), kMaxM);
  b.p = decodeDim(rd.byte(), kMaxP);
  b.qb = decodeDim(rd.byte(), kMaxQb);
  b.qc = decodeDim(rd.byte(), kMaxQc);
  b.ne = decodeDim(rd.byte(), kMaxNe);
  b.g = decodeDim(rd.byte(), kMaxG);
  b.ncov = decodeCode(rd.byte(), -2, 10);
  b.cflag = decodeCode(rd.byte(), -2, 6);
  b.itmax = decodeItmax(rd.byte());
  b.tol = rd.value();
  const std::uint8_t modes = rd.byte();
  const std::uint8_t seed = rd.byte();
  const double outfill = rd.value();
  const int clfill = int(rd.byte()) - 8;
  const int npatch = rd.byte() % 17;
  struct Patch {
    int a;
    unsigned idx;
    double val;
  };
  Patch patch[16];
  for (int k = 0; k < npatch; ++k) {
    patch[k].a = rd.byte() % 8;
    const unsigned hi = rd.byte();
    patch[k].idx = hi * 256u + rd.byte();
    patch[k].val = rd.value();
  }

  Args a(b);
  Noise noise{seed};
  for (int r = 0; r < 8; ++r) {
    Guarded<double>& arr = *a.reals[r];
    if (modes >> r & 1) {
      for (std::size_t e = 0; e < arr.size(); ++e) arr.data()[e] = rd.value();
    } else {
      structured(r, b, arr, noise);
    }
  }
  for (int k = 0; k < npatch; ++k) {
    Guarded<double>& arr = *a.reals[patch[k].a];
    if (arr.size() > 0) arr.data()[patch[k].idx % arr.size()] = patch[k].val;
  }
  for (Guarded<double>* o : {&a.dmat, &a.theta, &a.loglik, &a.bic, &a.aic,
                             &a.lk, &a.tau})
    for (std::size_t e = 0; e < o->size(); ++e) o->data()[e] = outfill;
  for (std::size_t e = 0; e < a.cluster.size(); ++e) a.cluster.data()[e] = clfill;
  *a.info.data() = 0x7eadbeef;

  // The argument checks in argument order, each with its status: dimensions
  // and itmax below 1, a column of w whose sum, formed from 0.0 in ascending
  // row order, compares equal to 0 (with no rows every column sums to 0), and
  // a starting proportion below zero or NaN (-0.0 is valid).
  bool wzero = false;
  for (int l = 0; l < b.ne; ++l) {
    double s = 0.0;
    for (int j = 0; j < b.m; ++j) {
      s += a.w.data()[j + std::size_t(l) * ext(b.m)];
    }
    if (s == 0.0) {
      wzero = true;
    }
  }
  bool probad = false;
  for (int k = 0; k < b.g; ++k) {
    if (!(a.pro.data()[k] >= 0.0)) {
      probad = true;
    }
  }
  const struct {
    int status;
    bool bad;
  } checks[] = {{CORVANE_BAD_N, b.n < 1},   {CORVANE_BAD_M, b.m < 1},
                {CORVANE_BAD_P, b.p < 1},   {CORVANE_BAD_QB, b.qb < 1},
                {CORVANE_BAD_QC, b.qc < 1}, {CORVANE_BAD_NE, b.ne < 1},
                {CORVANE_BAD_G, b.g < 1},   {CORVANE_BAD_W, wzero},
                {CORVANE_BAD_ITMAX, b.itmax < 1},
                {CORVANE_BAD_PRO, probad}};
  // The status the routine must return for this block: that of the first
  // failed check, CORVANE_OK when every argument is valid.
  int expectBad = CORVANE_OK;
  for (const auto& c : checks) {
    if (c.bad) {
      expectBad = c.status;
      break;
    }
  }

  // Copies of everything, to tell what the call changed.
  std::vector<std::vector<double>> realsBefore;
  for (Guarded<double>* r : a.reals) realsBefore.push_back(r->copy());
  Guarded<double>* outs[] = {&a.dmat, &a.theta, &a.loglik, &a.bic,
                             &a.aic,  &a.lk,    &a.tau};
  std::vector<std::vector<double>> outsBefore;
  for (Guarded<double>* o : outs) outsBefore.push_back(o->copy());
  const std::vector<int> clusterBefore = a.cluster.copy();
  const std::vector<double> tolBefore = a.tol.copy();
  Guarded<int>* ints[] = {&a.n,  &a.m,    &a.p,     &a.qb,   &a.qc,
                          &a.ne, &a.g,    &a.ncov,  &a.cflag, &a.itmax};
  std::vector<std::vector<int>> intsBefore;
  for (Guarded<int>* s : ints) intsBefore.push_back(s->copy());

  // Keep a pristine copy of the decoded inputs for the report.
  Args shown(b);
  for (int r = 0; r < 8; ++r)
    std::memcpy(shown.reals[r]->data(), a.reals[r]->data(),
                a.reals[r]->size() * sizeof(double));

  Guarded<double>* allReals[] = {&a.y,   &a.x,    &a.u,     &a.v,
                                 &a.w,   &a.tol,  &a.pro,   &a.beta,
                                 &a.sigma, &a.dmat, &a.theta, &a.loglik,
                                 &a.bic, &a.aic,  &a.lk,    &a.tau};
  Guarded<int>* allInts[] = {&a.n,     &a.m,    &a.p,       &a.qb,
                             &a.qc,    &a.ne,   &a.g,       &a.ncov,
                             &a.cflag, &a.itmax, &a.cluster, &a.info};
  for (Guarded<double>* r : allReals) r->poison();
  for (Guarded<int>* i : allInts) i->poison();

  bool threw = false;
  try {
    corvane_(a.y.data(), a.n.data(), a.m.data(), a.p.data(), a.qb.data(),
             a.qc.data(), a.ne.data(), a.g.data(), a.x.data(), a.u.data(),
             a.v.data(), a.w.data(), a.ncov.data(), a.cflag.data(),
             a.itmax.data(), a.tol.data(), a.pro.data(), a.beta.data(),
             a.sigma.data(), a.dmat.data(), a.theta.data(), a.cluster.data(),
             a.loglik.data(), a.bic.data(), a.aic.data(), a.lk.data(),
             a.tau.data(), a.info.data());
  } catch (...) {
    threw = true;
  }

  for (Guarded<double>* r : allReals) r->unpoison();
  for (Guarded<int>* i : allInts) i->unpoison();
  if (threw) fail(b, shown, "an exception left corvane_", 0);

  static const char* const kAllRealName[] = {
      "y",     "x",    "u",     "v",      "w",   "tol", "pro", "beta",
      "sigma", "dmat", "theta", "loglik", "bic", "aic", "lk",  "tau"};
  static const char* const kAllIntName[] = {
      "n",    "m",     "p",     "qb",      "qc",      "ne",
      "g",    "ncov",  "cflag", "itmax",   "cluster", "info"};
  char what[96];
  long where = 0;
  for (int r = 0; r < 16; ++r)
    if (!allReals[r]->guardsIntact(where)) {
      std::snprintf(what, sizeof what, "write outside %s, at element offset",
                    kAllRealName[r]);
      fail(b, shown, what, where);
    }
  for (int r = 0; r < 12; ++r)
    if (!allInts[r]->guardsIntact(where)) {
      std::snprintf(what, sizeof what, "write outside %s, at element offset",
                    kAllIntName[r]);
      fail(b, shown, what, where);
    }

  for (int r = 0; r < 5; ++r)
    if (!a.reals[r]->sameBits(realsBefore[r])) {
      std::snprintf(what, sizeof what, "read-only input %s was changed",
                    kRealName[r]);
      fail(b, shown, what, r);
    }
  if (!a.tol.sameBits(tolBefore)) fail(b, shown, "tol was changed", 0);
  for (int s = 0; s < 10; ++s)
    if (!ints[s]->sameBits(intsBefore[s])) {
      std::snprintf(what, sizeof what, "read-only scalar %s was changed",
                    kAllIntName[s]);
      fail(b, shown, what, s);
    }

  const int info = *a.info.data();
  if (printEach()) {
    printBlock(b, shown, "inputs");
    std::fprintf(stderr, "  info=%d loglik=%.17g\n", info, *a.loglik.data());
  }

  if (info <= CORVANE_BAD_ARG) {
    bool documented = false;
    for (const auto& c : checks) {
      documented = documented || c.status == info;
    }
    if (!documented) {
      fail(b, shown, "undocumented argument status in info", info);
    }
    if (info != expectBad) {
      fail(b, shown,
           expectBad == CORVANE_OK
               ? "valid argument block reported invalid; info"
               : "not the first invalid argument in argument order; info",
           info);
    }
    for (int r = 5; r < 8; ++r) {
      if (!a.reals[r]->sameBits(realsBefore[r])) {
        std::snprintf(what, sizeof what,
                      "%s written although the block was rejected",
                      kRealName[r]);
        fail(b, shown, what, info);
      }
    }
    for (std::size_t o = 0; o < sizeof outs / sizeof outs[0]; ++o) {
      if (!outs[o]->sameBits(outsBefore[o])) {
        fail(b, shown, "an output was written although the block was rejected",
             info);
      }
    }
    if (!a.cluster.sameBits(clusterBefore)) {
      fail(b, shown, "cluster written although the block was rejected", info);
    }
    return 0;
  }
  if (expectBad != CORVANE_OK) {
    fail(b, shown, "invalid argument block not rejected; info", info);
  }

  // Past the argument checks: success, a leading minor of order at most
  // max(m, p) not positive definite, or one of the named failure stops.
  const int order = b.m > b.p ? b.m : b.p;
  const bool known = (info >= CORVANE_OK && info <= order) ||
                     info == CORVANE_COND_SMALL || info == CORVANE_COND_LARGE ||
                     info == CORVANE_NO_DENSITY || info == CORVANE_NO_MEMORY;
  if (!known) {
    fail(b, shown, "undocumented status in info", info);
  }
  // bic and aic come after the last iteration: a stop in an iteration (or at
  // start-up) leaves them as they were.
  if (info != CORVANE_OK && info != CORVANE_NO_DENSITY &&
      info != CORVANE_NO_MEMORY &&
      !(a.bic.sameBits(outsBefore[3]) && a.aic.sameBits(outsBefore[4]))) {
    fail(b, shown, "bic or aic written by a stop before the closing phase; info",
         info);
  }

  if (info == CORVANE_OK) {
    for (std::size_t i = 0; i < a.cluster.size(); ++i) {
      const int c = a.cluster.data()[i];
      if (c < 1 || c > b.g) {
        fail(b, shown, "cluster label outside 1..g", c);
      }
    }
  }
  return 0;
}
