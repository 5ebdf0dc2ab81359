/* Reads and sets the thread count of a multi-threaded BLAS loaded in the
   process, when it offers a run-time control (OpenBLAS, MKL), so that starts
   running in parallel workers do not each spawn a full set of BLAS threads. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <R.h>
#include <Rinternals.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

typedef void (*set_threads_fn)(int);
typedef int (*get_threads_fn)(void);

/* n > 0 sets the count to n; the previous count is returned, or -1 when no
   known control is present (reference BLAS, or a BLAS without one). */
SEXP corvane_blas_threads(SEXP n) {
  int old = -1;
#ifndef _WIN32
  static const char *names[][2] = {
      {"openblas_set_num_threads", "openblas_get_num_threads"},
      {"MKL_Set_Num_Threads", "MKL_Get_Max_Threads"}};
  int k = asInteger(n);
  for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
    void *s = dlsym(RTLD_DEFAULT, names[i][0]);
    void *g = dlsym(RTLD_DEFAULT, names[i][1]);
    if (s == NULL || g == NULL) continue;
    set_threads_fn set;
    get_threads_fn get;
    *(void **) (&set) = s;
    *(void **) (&get) = g;
    old = get();
    if (k != NA_INTEGER && k > 0) set(k);
    break;
  }
#endif
  return ScalarInteger(old);
}
