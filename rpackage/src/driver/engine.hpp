// The EM engine: a prepared problem (data, designs, switches and the work
// arrays, built once) and the EM iteration applied to a full parameter set,
// with the closing phase on demand. corvane_ runs its fit through it; hosts
// that drive the iterations themselves (acceleration, continuation,
// interrupts between iterations) use the C-callable surface of enginec.h.
#pragma once

#include <memory>
#include <vector>

#include "kernels/scratch.hpp"
#include "steps/blockinv.hpp"
#include "steps/problem.hpp"
#include "steps/steps.hpp"

namespace corvane {

// A full parameter set in caller-owned arrays: pro (g), beta (p by g),
// sigma (ne by g), dmat (qb by qb by g), theta (g).
struct Theta {
  double *pro, *beta, *sigma, *dmat, *theta;
};

// A structured form (steps.hpp, Lowrank) of one family of covariances:
// kind kLowB, kLowVdiag or kLowV, or -1 when the profile passes take the
// dense m by m matrices; sized by prepare().
struct LowWork {
  int kind = -1, r = 0;
  std::vector<double> delta, lmat, mmat, dinv, lf, pe, qe, scr;
  std::vector<int> mode;
  void size(int m, int g, int kind_, int r_);
  Lowrank form();
};

// Work arrays of a fit, sized from the dimensions.
struct Work {
  LowWork lsig, lb;  // forms of Sigma_k and of B_k
  bool lbon = false;  // the last step built lb
  // The form the last step's E-step took: kind of lsig or lb, -1 dense.
  int sigform = -1;
  std::vector<double> wsum, vvt, xproj, mu, nk, rsum;
  std::vector<double> amat, bmat, binv, cmat, smat, ginv;
  std::vector<double> dsum, thsum, chat, sigsum, bstep;
  // Under exact = 1: left(k) when A_k of the step's input parameters is not
  // a multiple of I (mstepeb's left form).
  std::vector<char> left;
  // m by m by g scratch that buildcov, estep, poolinv and mstepeb use in
  // turn, so that an iteration allocates no m by m stack of its own.
  std::vector<double> stack;
  // Every other array the steps and the closing phase take, reserved here
  // for the largest of them (stepscratch), so that no iteration allocates.
  Arena arena;
  explicit Work(const Problem& pb);
};

struct Gaps;

// A prepared problem. After a successful step() the work arrays hold the
// state of that iteration (means x beta_k, B_k, chat_k at its input
// parameters), which is what the closing phase conditions on. gaps, when
// set, holds the patterns of missing cells: step() and closing() then work
// on the observed cells and keep that state in it instead.
struct Engine {
  Problem pb;
  Work wk;
  bool primed = false;
  std::shared_ptr<Gaps> gaps;
  // The profile passes use the structured forms wherever prepare() found
  // that the designs allow them; false keeps every pass dense.
  bool lowrank = true;
  // The routes that follow the parameters in force rather than the designs
  // alone (the package sets this; corvane_ keeps the designs' routes): when
  // every theta_k is 0, Sigma_k = B_k and the E-step takes B_k's form
  // whatever v is; a D_k with an eigenvalue 0 up to rounding keeps its form,
  // rank-reduced (psdroot), instead of sending its component to the dense
  // passes.
  bool routes = false;
  explicit Engine(const Problem& problem) : pb(problem), wk(problem) {}
};

// Reals of arena that step() and closing() need at most for the dimensions
// of pb, whatever structured forms prepare() takes.
std::size_t stepscratch(const Problem& pb);

// 0, or the status -(100 + i) of the first dimension (i = 2..8) below 1, or
// -112 when a column of w sums to 0. Reads the problem, writes nothing.
int checkproblem(const Problem& pb);

// wsum = column sums of w, xproj = (x^T x)^-1 x^T, vvt = v v^T, and the
// structured forms the designs allow (see lowkinds). Returns the status of
// the projector (0, j > 0, -1, -2).
int prepare(Engine& e);

// The observed-cell mask obs (n by m, 1 observed, 0 missing): groups the
// profiles into patterns (gapsetup) and reserves the arena and the forms'
// arrays for the observed-cell steps, so that they allocate nothing. Returns
// 0 with e.gaps set, 1 when every cell is observed (e unchanged), or
// gapsetup's refusal. Allocation failure throws.
int observe(Engine& e, const int* obs);

// The route of the problem's patterns (patternroute): Whole when it has
// no mask (complete data, the sole pattern "all observed" over the rows of
// y in place); any other value means the observed-cell passes, which
// choose the routes of a mask's patterns per pattern and component
// themselves (gappasses).
BlockRoute steproute(const Engine& e);

// One EM iteration from par, updating par in place, over the problem's
// observed patterns by their route (steproute): the E-step (posteriors into
// tau, n by g, and the log-likelihood at the input parameters into loglik),
// the M-step's sums, and one update() of the parameters from them. Returns
// 0 or the status of the first step that failed (-3 when a profile has no
// usable density); par is then unchanged, tau and loglik hold what the
// E-step left (loglik = kLoglikFail after a failure of the observed-cell
// passes or of their update).
int step(Engine& e, const Theta& par, double& loglik, double* tau);

// The route Whole (wholepass.cpp). wholepasses: means, covariances, the
// E-step and the complete-data accumulations of one iteration, with sm
// pointing at the sums in e's work arrays and in the arena of the caller's
// frame; returns as step() does. wholeclose: the closing phase's
// posteriors into tau on it.
int wholepasses(Engine& e, const Theta& par, double& loglik, double* tau,
                Sums& sm);
int wholeclose(Engine& e, const double* pro, double* tau);

// Whether a[0 .. len-1] are all 0.
bool allzero(const double* a, int len);

// The input parameters of an iteration, less the proportions: beta (p by g),
// sigma (ne by g), dmat (qb by qb by g), theta (g). The closing phase
// conditions on those of the last iteration.
struct Inputs {
  std::vector<double> beta, sigma, dmat, theta;
  explicit Inputs(const Problem& pb);
  void record(const Theta& par);
};

// The iteration of a run with the largest log-likelihood (the first of
// equal ones; it = 0 before any): its input parameters, proportions
// included, and its log-likelihood. next holds the input proportions of
// the iteration under way.
struct Best {
  Inputs in;
  std::vector<double> pro, next;
  double lk = 0.0;
  int it = 0;
  explicit Best(const Problem& pb);
};

// Stopping rules of a plain-EM run, by code: kRuleRelative is corvane_'s,
// kRuleLimit the one by the estimated limit of the log-likelihood.
constexpr int kRuleRelative = 0, kRuleLimit = 1;

// corvane_'s stopping rule after iteration it, with lk(1..it) the
// log-likelihoods so far: 1 when it > 10 and |lk(it) - lk(it-10)| <=
// |tol lk(it)| (the tolerance is met), else 2 when it = itmax, else 0 (go
// on). Going on needs a strictly larger change, so equality or a NaN stops.
int stoprule(const double* lk, int it, int itmax, double tol);

// Estimated gain of the log-likelihood still to come after iteration t
// (3 <= t), from d(t) = lk(t) - lk(t-1), d(t-1) and a = d(t) / d(t-1):
// 0 when |d(t)| <= 1000 eps |lk(t)| (rounding), |d(t)| when a < 0 (an
// oscillation has no geometric tail), the Aitken estimate d(t) / (1 - a)
// of the limit minus lk(t-1) when 0 <= a < 1, and +infinity otherwise
// (a >= 1, d(t-1) = 0 above rounding, a NaN, or d(t) not finite): the
// increments are not shrinking.
double limitgap(const double* lk, int t);

// The limit rule after iteration it: 1 when it >= 4 and the gaps after it
// and after it - 1 are both <= tol (in log-likelihood units; a negative or
// NaN tol is never met), else 2 when it = itmax, else 0. Two consecutive
// estimates are needed, so that one chance triple does not end a run.
int limitrule(const double* lk, int it, int itmax, double tol);

// The rule of code rule (kRuleRelative or kRuleLimit) after iteration it.
int stopcode(int rule, const double* lk, int it, int itmax, double tol);

// Verdict of a run under exact = 1 whose log-likelihood fell:
// lk(it) < lk(it-1) by more than rounding (1000 eps |lk(it)|). Only the
// shared effect's iteration, which is not an ascent method, falls so; the
// run then ends, and its host returns the best point of the history (Best).
constexpr int kStopFell = 3;

// The verdict after iteration it: kStopFell under exact = 1 when lk fell,
// else the rule of code rule.
int verdict(const Problem& pb, int rule, const double* lk, int it, int itmax,
            double tol);

// Continues an EM run that has done it iterations (lk(1..it) filled, room
// for itmax): at most kmax more iterations by step() while the stopping rule
// of code rule says go on, each adding its log-likelihood to lk and
// incrementing it, and each copying its input parameters into inputs first
// when one is given. stop receives the rule's code after the last
// iteration, or before the first when none runs (the verdict of
// verdict()): a run the rule has stopped does nothing more, and a run split
// into pieces equals the run in one piece. Returns 0, or the status of a
// failing step with it the iterations completed, stop = 0, and par, loglik
// and tau as step() leaves them. When best is given (inputs too), it is
// kept up to date with the run's iterations.
int run(Engine& e, const Theta& par, int itmax, double tol, int rule,
        int kmax, double* lk, int& it, int& stop, double& loglik, double* tau,
        Inputs* inputs = nullptr, Best* best = nullptr);

// Closing phase after a successful step: means x beta_k + v chat_k and
// covariances B_k of that step's input parameters, the proportions pro (the
// step's updated ones), posteriors into tau and the first component with the
// largest posterior into cluster. Returns 0, a factorisation status, -3, or
// CORVANE_ENGINE_NOT_READY when no successful step precedes it.
int closing(Engine& e, const double* pro, double* tau, int* cluster);

// Number of free parameters behind bic and aic: the proportions, beta_k, the
// error variances (ne per component, or ne in all when equal = 1 pools
// them), D_k under its structure code and theta_k when the shared effect is
// on.
long long nparams(int ncov, int cflag, int g, int p, int qb, int qc, int ne,
                  int equal = 0);

// bic = -2 loglik + d log(n), aic = -2 loglik + 2 d.
void criteria(const Problem& pb, double loglik, double& bic, double& aic);

}  // namespace corvane
