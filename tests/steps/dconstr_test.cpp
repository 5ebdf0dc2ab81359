// dconstr: the structure codes on a stack of D_k. Every expected stack below
// is exact in binary (sums of a few dyadic numbers, divisions by powers of
// two), so outputs are compared bit for bit.
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "steps/steps.hpp"
#include "testutil.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DconstrCase {
  const char* name;
  int ncov, n, qb, g;
  std::vector<double> nk;
  std::vector<double> dmat;      // stack, column-major, component after component
  std::vector<double> expected;  // empty: dmat must come back bit for bit
};

void PrintTo(const DconstrCase& c, std::ostream* os) { *os << c.name; }

class Dconstr : public testing::TestWithParam<DconstrCase> {};

TEST_P(Dconstr, ImposesStructure) {
  const DconstrCase& c = GetParam();
  ASSERT_EQ(c.dmat.size(), std::size_t(c.qb) * c.qb * c.g);
  ASSERT_EQ(c.nk.size(), std::size_t(c.g));
  std::vector<double> d = c.dmat;
  corvane::dconstr(d.data(), c.nk.data(), c.n, c.qb, c.g, c.ncov);
  const std::vector<double>& want = c.expected.empty() ? c.dmat : c.expected;
  ASSERT_EQ(want.size(), d.size());
  for (std::size_t e = 0; e < d.size(); ++e) {
    EXPECT_EQ(0, std::memcmp(&d[e], &want[e], sizeof(double)))
        << "entry " << e << " (row " << e % c.qb + 1 << ", col " << (e / c.qb) % c.qb + 1
        << ", component " << e / (c.qb * c.qb) + 1 << "): got " << d[e] << ", want " << want[e];
  }
}

// NaN in a lower triangle shows that the pooled codes never read it (a read
// would carry the NaN into the pooled matrix); NaN off the diagonal under
// codes 4 and 5 shows those entries are set, not scaled. In the pooled cases
// with g = 2 the divisor n = 4 differs from nk(1) + nk(2) = 3, so dividing
// by the sum of the weights would give other values.
const DconstrCase kDconstrCases[] = {
    {"PooledOneComponentScalesUpperTriangle", 1, 4, 2, 1, {2.0},
     {4.0, kNaN, 6.0, 8.0},
     {2.0, 3.0, 3.0, 4.0}},
    {"PooledDiagonalOneComponentKeepsScaledDiagonal", 2, 4, 2, 1, {2.0},
     {4.0, kNaN, 6.0, 8.0},
     {2.0, 0.0, 0.0, 4.0}},
    {"PooledTwoComponentsDividesByN", 1, 4, 2, 2, {1.0, 2.0},
     {4.0, kNaN, 8.0, 12.0, 2.0, -5.0, 4.0, 6.0},
     {2.0, 4.0, 4.0, 6.0, 2.0, 4.0, 4.0, 6.0}},
    {"PooledDiagonalTwoComponents", 2, 4, 2, 2, {1.0, 2.0},
     {4.0, kNaN, 8.0, 12.0, 2.0, -5.0, 4.0, 6.0},
     {2.0, 0.0, 0.0, 6.0, 2.0, 0.0, 0.0, 6.0}},
    // qb = 3, g = 3, n = 8: s = 1 D_1 + 2 D_2 + 5 D_3 over the upper triangle;
    // the asymmetric lower triangles (finite here) play no part either.
    {"PooledThreeComponentsAsymmetricInput", 1, 8, 3, 3, {1.0, 2.0, 5.0},
     {8.0, 100.0, 200.0, 0.0, 8.0, 300.0, 8.0, 0.0, 8.0,
      4.0, -1.0, -2.0, 4.0, 8.0, -3.0, 0.0, 4.0, 4.0,
      0.0, 7.0, 7.0, 0.0, 0.0, 7.0, 0.0, 0.0, 8.0},
     {2.0, 1.0, 1.0, 1.0, 3.0, 1.0, 1.0, 1.0, 7.0,
      2.0, 1.0, 1.0, 1.0, 3.0, 1.0, 1.0, 1.0, 7.0,
      2.0, 1.0, 1.0, 1.0, 3.0, 1.0, 1.0, 1.0, 7.0}},
    {"DiagonalPerComponentZeroesOffDiagonal", 4, 4, 2, 2, {1.0, 2.0},
     {4.0, kNaN, -3.0, 8.0, 2.0, 1.5, kNaN, 6.0},
     {4.0, 0.0, 0.0, 8.0, 2.0, 0.0, 0.0, 6.0}},
    {"IdentityMultipleTakesMeanOfDiagonal", 5, 4, 3, 2, {1.0, 2.0},
     {1.0, kNaN, 9.0, -4.0, 2.0, kNaN, 0.5, 7.0, 3.0,
      4.0, 0.0, 0.0, 0.0, 4.0, 0.0, 0.0, 0.0, 7.0},
     {2.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 2.0,
      5.0, 0.0, 0.0, 0.0, 5.0, 0.0, 0.0, 0.0, 5.0}},
    // t / qb with qb = 1 returns the element itself, even a non-dyadic one.
    {"IdentityMultipleQbOneUnchanged", 5, 4, 1, 2, {1.0, 2.0},
     {0.1, 3.7}, {}},
    {"PerComponentUnrestrictedUnchanged", 3, 4, 2, 2, {1.0, 2.0},
     {0.1, kNaN, -0.0, 0.3, 1e300, 2.0, 3.0, -7.25}, {}},
    {"CodeZeroUnchanged", 0, 4, 2, 2, {1.0, 2.0},
     {0.1, kNaN, -0.0, 0.3, 1e300, 2.0, 3.0, -7.25}, {}},
    {"CodeSevenUnchanged", 7, 4, 2, 2, {1.0, 2.0},
     {0.1, kNaN, -0.0, 0.3, 1e300, 2.0, 3.0, -7.25}, {}},
    {"NegativeCodeUnchanged", -1, 4, 2, 2, {1.0, 2.0},
     {0.1, kNaN, -0.0, 0.3, 1e300, 2.0, 3.0, -7.25}, {}},
};

INSTANTIATE_TEST_SUITE_P(Codes, Dconstr, testing::ValuesIn(kDconstrCases),
                         corvane::test::ByName());

}  // namespace
