// EM accelerated by SQUAREM extrapolation around the engine's one-iteration
// map, run inside the engine so that a host makes one call per piece of a
// fit. The cycle is resumable: a piece runs whole units (one SQUAREM cycle,
// one plain step of the tail, one boundary trial or release with the step
// it belongs to) until it has made at least the iterations asked for, and
// the next call goes on where it stopped; a fit in pieces is the fit in one
// call, iteration for iteration.
//
// Coordinates, in this order, in which every point is a valid parameter
// set: log(pro_k / pro_g) (k < g); beta / s; log sigma (one set under
// pooled error variances, copied to every component); D by structure
// (ncov 1 one matrix, 3 and 6+ one per component, as the log diagonal and
// the off-diagonal entries / s of its lower Cholesky factor; ncov 2 one and
// 4 one per component, log diagonal; 5 log d_k of D_k = d_k I; none for
// ncov <= 0); log theta_k with the shared effect. s is the data scale (root
// mean column variance of y). Variance blocks held at 0 have no
// coordinates; a D block held in the span of the columns of V (qb by r,
// orthonormal) has those of the r by r matrix V' D V.
//
// Stopping rule of the extrapolation, between a point a and its plain step
// b: max over parameters |b - a| / max(|a|, scale) <= tol (scale 1 for the
// proportions, s for beta, s^2 for the variances) and |l(b) - l(a)| / n <=
// max(tol^2, round_eps eps |l(b)| / n). After it, plain EM checks the limit
// rule (rule 1) or the same test between consecutive steps (rule 0).
//
// Boundary: every trial_every iterations the blocks below boundary s^2 (D
// blocks by their largest diagonal entry, theta_k) are tried at 0 and kept
// there when one iteration from that point has a larger log-likelihood than
// one from the plain step's output; an unrestricted D with directions below
// the bound is tried in the span of its larger eigenvectors. At convergence
// the blocks held are raised by release s^2 (whole blocks, or along the
// directions left out) and released for good when that is better.
#pragma once

#include <vector>

#include "driver/engine.hpp"

namespace corvane {

// The settings of one accelerated fit (the host's tuning constants).
struct AccelSettings {
  int itmax = 0;            // iterations of the fit, the closing ones aside
  int rule = kRuleLimit;    // plain EM's rule after the acceleration
  int chunk = 50;           // map evaluations per SQUAREM stretch
  int trial_every = 30;     // iterations between boundary trials
  int tail_steps = 30;      // plain steps before the acceleration resumes
  int tail_retries = 2;     // how often it resumes
  int limit_steps = 4;      // plain steps the limit rule needs
  int cache = 4;            // map evaluations remembered
  double tol = 1e-6;        // the parameter test (floored by the host)
  double lltol = 0.0;       // the limit rule's tolerance
  double scale = 1.0;       // s
  double inc = 0.0;         // the fall of -l SQUAREM accepts
  double boundary = 1e-3;   // blocks below boundary s^2 are tried at 0
  double release = 1e-6;    // held blocks are tried at release s^2
  double round_eps = 1e3;   // rounding floor of the test, in eps
};

// 0, or -1 when a setting is out of range (a count below 1, itmax below 2,
// a scale not positive, a NaN).
int checksettings(const AccelSettings& st);

// The state of one accelerated fit on an engine. lk receives the history
// (room for itmax + 2 values) and inputs the input parameters of every
// iteration (what the closing phase conditions on); tau the posteriors.
class Accel {
 public:
  Accel(Engine& e, const AccelSettings& st, double* lk, Inputs& inputs,
        double* tau);
  // Begins the fit from the full parameter set par (engine layout).
  void start(const double* par);
  // Runs whole units until at least kmax more iterations are made or the
  // fit ends. Returns 0 while it goes on, 1 when it has ended.
  int resume(int kmax);
  int length() const { return len_; }
  bool converged() const { return done_; }
  int status() const { return status_; }
  // The output parameters of the last iteration (after the fit has ended
  // with status 0).
  const double* result() const { return out_.data(); }

  // The coordinates of par under the blocks held now (their count), and
  // the parameters of coordinates z; exposed for the tests.
  int tovec(const double* par, double* z);
  void fromvec(const double* z, double* par);
  int npar() const { return npar_; }

 private:
  struct Slot {
    std::vector<double> z, zout, pin, pout;
    int nz = 0;
    double ll = 0.0;
    bool ok = false;
  };
  enum Stage { kBegin, kRunTop, kCycle, kTailTop, kTail, kFinal, kEnded };
  enum Signal { kGo, kStall, kRestart };

  Theta view(double* par) const;
  int step(const double* in, double* out, double& ll, bool& limit,
           bool guard, bool keepbest);
  Slot& eval(const double* z);
  double objf(const double* z);
  Signal fixpt(const double* z, double* out);
  bool test(const double* a, const double* b, double lla, double llb) const;
  double dblock(const double* par, int k) const;
  bool smalldirs(const double* par, int k, double b, double* v, int& r);
  void setblocks(double* par, const char* zd, const char* zt,
                 double value) const;
  void projectblocks(double* par, const int* rk, const double* vs);
  bool trial(const double* par, double* nxt);
  bool release(const double* cur, double* nxt);
  bool dirrelease(const double* cur, double* nxt);
  void held(const double* par);
  void recoord() { order_.clear(); }
  void beginstretch();
  void cycle();
  void endstretch(int kind);
  void afterstretch(int kind);
  void tailtop();
  void tail();
  void outer();
  void closing();
  double maxlk() const;
  int blockvec(const double* d, int k, double* z);
  void blockmat(const double* z, int k, double* d);

  Engine& e_;
  AccelSettings st_;
  double* lk_;
  Inputs& inputs_;
  double* tau_;
  int g_, p_, qb_, ne_, ns_, nd_, dkind_, npar_, nzmax_;
  int ob_, os_, od_, ot_;
  bool chol_;
  int len_ = 0, status_ = 0, stage_ = kBegin;
  bool done_ = false, retry_ = false, hasok_ = false, hasprev_ = false;
  int retries_ = 0, trialat_ = 0, phase_ = 0, feval_ = 0, maxit_ = 0;
  int tailstart_ = 0, nz_ = 0;
  double bestlk_, lold_ = 0.0, stepmax_ = 1.0, before_ = 0.0, prev_ = 0.0;
  std::vector<char> zerod_, zerot_, freedd_, freedt_, pfreed_, cd_, ct_;
  std::vector<int> projr_;
  std::vector<double> projv_;
  std::vector<Slot> slots_;
  // The remembered map evaluations, newest first, as indices of slots_.
  std::vector<int> order_;
  // Parameter sets: the point of the fit, the stretch's start, the best
  // input, the last usable map output, step outputs and a candidate.
  std::vector<double> cur_, scur_, best_, lastok_, out_, out2_, nxt_;
  // SQUAREM's vectors.
  std::vector<double> zp_, z1_, z2_, q1_, q2_, zn_, zn2_, final_;
  // Small matrices of the coordinates and the eigen problems.
  std::vector<double> ma_, mb_, mc_, mt_, mw_, ev_, ez_, work_, pv_;
  std::vector<int> pr_, isuppz_, iwork_;
};

}  // namespace corvane
