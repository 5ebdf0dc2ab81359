/*
 * C-callable surface of the EM engine, for hosts that drive the iterations
 * themselves (the R package's .Call glue). None of these functions is
 * exported from the shared library; hosts compile the sources in. Every
 * function returns a status (the codes of corvane.h, plus the ones below)
 * and lets no exception out.
 *
 * An engine holds a prepared problem: pointers to the data and designs
 * (which must outlive it), the switches, the work arrays, the projector and
 * v v^T, and its own n by g posterior storage. Parameters are passed in the
 * layout of corvane_: pro (g), beta (p by g), sigma (ne by g), dmat
 * (qb by qb by g), theta (g).
 */
#ifndef CORVANE_ENGINEC_H
#define CORVANE_ENGINEC_H

#ifdef __cplusplus
extern "C" {
#endif

/* The closing phase was asked for without a successful iteration before it
   (or a second time after one iteration). */
#define CORVANE_ENGINE_NOT_READY (-5)
/* A null engine or output pointer, or a negative iteration count. */
#define CORVANE_ENGINE_BAD_CALL (-6)

typedef struct corvane_engine corvane_engine;

/* Checks the dimensions (-102 .. -108) and the column sums of w (-112),
   allocates (-4) and prepares the problem (projector status: j > 0, -1,
   -2). On success *out holds a new engine, to be released with
   corvane_engine_free; otherwise *out is NULL. */
int corvane_engine_new(const double* y, int n, int m, int p, int qb, int qc,
                       int ne, int g, const double* x, const double* u,
                       const double* v, const double* w, int ncov, int cflag,
                       corvane_engine** out);

void corvane_engine_free(corvane_engine* e);

/* Up to kmax EM iterations from the parameters given, updated in place.
   lk (kmax) receives the log-likelihood of each iteration at its input
   parameters and *done the number of iterations completed. On a failure in
   iteration t the parameters are those after t-1 iterations, *done = t-1 and
   the status is that of the failing step (-3: a profile with no usable
   density). */
int corvane_engine_iterate(corvane_engine* e, int kmax, double* pro,
                           double* beta, double* sigma, double* dmat,
                           double* theta, double* lk, int* done);

/* Closing phase after the last successful iteration: posteriors tau (n by g)
   given the predicted shared effects of that iteration, chat (qc by g), the
   first component with the largest posterior in cluster (n), and bic and aic
   from loglik. pro are the proportions after that iteration. */
int corvane_engine_close(corvane_engine* e, const double* pro, double loglik,
                         double* tau, int* cluster, double* chat, double* bic,
                         double* aic);

/* Posteriors of the last iteration's E-step (n by g) into tau. */
int corvane_engine_posteriors(const corvane_engine* e, double* tau);

#ifdef __cplusplus
}
#endif

#endif
