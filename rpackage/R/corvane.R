#' Cluster profiles with a mixture of linear mixed models
#'
#' Fits, by EM, mixtures of `g` linear mixed models to the rows of `y` for each
#' number of components in `g`, from several starts each, and keeps the fit
#' that the chosen criterion prefers.
#'
#' Under component k, profile i (row i of `y`, its `m` values at the design
#' points `times`) is
#' \deqn{y_i = x \beta_k + u b_i + v c_k + e_i,}{y_i = x beta_k + u b_i + v c_k + e_i,}
#' where \eqn{b_i \sim N(0, D_k)}{b_i ~ N(0, D_k)} is private to the profile,
#' \eqn{c_k \sim N(0, \theta_k I)}{c_k ~ N(0, theta_k I)} is shared by all
#' profiles of the component (it makes profiles of one cluster correlated with
#' each other), and \eqn{e_i \sim N(0, A_k)}{e_i ~ N(0, A_k)} with \eqn{A_k}
#' diagonal, \eqn{A_k(j,j) = \sum_l w(j,l) \sigma(l,k)}{A_k(j,j) = sum_l w(j,l) sigma(l,k)}.
#' The log-likelihood is that of the marginal mixture, with component
#' covariance \eqn{u D_k u^T + \theta_k v v^T + A_k}{u D_k u' + theta_k v v' + A_k}.
#' After the last iteration the posteriors are recomputed given the predicted
#' shared effects \eqn{\hat c_k}{chat_k}, that is with mean
#' \eqn{x\beta_k + v\hat c_k}{x beta_k + v chat_k} and covariance
#' \eqn{u D_k u^T + A_k}{u D_k u' + A_k}; the classification takes the largest
#' of these posteriors.
#'
#' The sections below are short; `vignette("corvane")` (section *How the fit
#' works*) explains each of them in full: the starts, the search, the units,
#' the parallel back ends, degenerate fits, candidate models, the shared
#' effect, other data shapes and missing values.
#'
#' **Covariance of b** (`ncov`): `"common"` (1) one unrestricted \eqn{D} for
#' all components; `"common-diagonal"` (2) one diagonal \eqn{D};
#' `"unrestricted"` (3) one unrestricted \eqn{D_k} per component;
#' `"diagonal"` (4) one diagonal \eqn{D_k} per component; `"scalar"` (5)
#' \eqn{D_k = d_k I}; `"none"` (0) no profile effect (it enters only the first
#' iteration, from its fixed starting value).
#'
#' **Error variances** (`variance`): `"varying"` (the default) gives each
#' component its own \eqn{\sigma(l,k)}{sigma(l,k)}; `"equal"` pools them, one
#' \eqn{\sigma(l)}{sigma(l)} per error group for all components
#' (\eqn{A_k = A}), as \pkg{mclust}'s "E" models against its "V" ones. The
#' pooled update is the posterior-size-weighted mean of the per-component
#' ones, and the model has \eqn{(g - 1)} times the number of error groups
#' fewer parameters, which the criteria count; its `sigma` holds the same
#' column for every component. `c("varying", "equal")` makes both candidates.
#'
#' **Starting values.** For each g > 1: at most `nstart` distinct k-means
#' partitions (k-means++ seeding, 20 restarts, on a subset of 4000 profiles
#' when there are more; `restarts` and `subset` in [corvane_control()]), half
#' on the profiles' least-squares curves on `x` and half on the profiles
#' themselves; one from Ward's agglomeration of the curves; and, below 50
#' profiles or with
#' `corvane_control(random = k)`, random balanced partitions. g = 1 has one
#' start, the whole sample; `criteria$starts` counts the starts of every kind.
#' A class too small to estimate its error variances (fewer residual degrees
#' of freedom than error groups) starts them at no less than the data's
#' column variances averaged over each group.
#' \eqn{D_k} and \eqn{\theta_k}{theta_k} start at 0.2 I and 0.2 in the rescaled
#' units (see **Units**).
#'
#' **The search.** The starts of each g race in rounds of EM (see `burst` in
#' [corvane_control()]): a start that cannot catch up with the best of its g,
#' or that climbs to the same maximum as a better one, is dropped, and the rest
#' run until they converge (see `tol`) or reach `itmax`; the best is the fit of
#' its g. A g above the best one (by `criterion`) that cannot come within
#' `reach` of it, given what its starts can still gain, runs only its leading
#' start to convergence and gets no starts from its neighbours (see `reach` in
#' [corvane_control()]); the g at and below the best one keep the full search.
#' A fit over several g then starts each g from its neighbours (a class
#' of the g - 1 fit split in two, two classes of the g + 1 fit merged;
#' `corvane_control(neighbours = FALSE)` skips them); the best fit's origin is
#' kept as `start_kind`. Failed starts are counted and reported in one warning
#' (an error only when every start of every g fails). A warning names every g
#' whose best start stopped at `itmax`; [resume()] continues such a fit.
#'
#' **Units.** The fit runs on `y / s`, with `s` (kept as `scale`) the root mean
#' square of the residuals of each profile's least-squares fit on `x`, and
#' reports every result in the units of `y`: multiplying `y` by `a`
#' multiplies `beta` and `chat` by `a` and `sigma`, `D` and `theta` by `a^2`,
#' shifts the log-likelihood by `-n m log(a)` and leaves the clustering and the
#' chosen g as they were.
#'
#' **Parallel and distributed starts.** Each phase of the search is one
#' parallel map through \pkg{future}, so the plan set with [future::plan()]
#' decides where the starts run (`plan(multisession, workers = 4)`, a cluster,
#' a \pkg{future.batchtools} scheduler); `cores = k` is a local plan for the
#' duration of the call. The fit is the same, bit for bit, on every back end,
#' and whatever the BLAS's thread count: the call runs the BLAS on one thread
#' (and each worker its own) and restores the count on exit. An interrupt or
#' an error while futures are out stops the busy workers (cancels the batch
#' jobs) and leaves the plan ready for the next call. Each round is one map
#' over the running starts of every g; R-session workers keep `y` and the
#' designs between the maps of a call (cleared at its end). Loading the
#' package sets R's option `socketOptions` to `"no-delay"` when it is unset,
#' so that the sockets of R-session workers started afterwards send without
#' waiting for delayed acknowledgements (set the option yourself, for
#' example to `""`, to keep R's default). On a batch scheduler
#' each future is one job; see "Running on a cluster" in the package's
#' README and vignette, and the job template
#' `system.file("batchtools", "slurm.tmpl", package = "corvane")`.
#' Progress is reported through \pkg{progressr}: `verbose = TRUE` shows a bar
#' and one line per g with its starts, best log-likelihood and time.
#'
#' **Criteria.** `BIC = -2 logLik + d log(n)`, `AIC = -2 logLik + 2 d`, and
#' `ICL = BIC - 2 sum_i log tau(i, k_i)` with \eqn{k_i} the class of profile i:
#' smaller is better for all three, as with [stats::BIC()]. The fields `bic`
#' and `icl` have \pkg{mclust}'s names but this sign: mclust's BIC and ICL are
#' their negatives (larger is better there), so `-fit$bic` is the number to set
#' beside an mclust BIC. Here n is the number of profiles and
#' `d = d_D + d_c + g (p + ne + 1) - 1`, with `d_D` the free entries of the
#' covariance(s) of b under `ncov` (0 for `"none"`) and `d_c = g qc` when the
#' shared effect is included.
#'
#' **Degenerate fits.** The likelihood has no upper bound: a component whose
#' mean fits its profiles (nearly) exactly lets its error variance go to 0 and
#' the criteria run away. A fit is *degenerate* when the smallest eigenvalue of
#' some \eqn{B_k = u D_k u^T + A_k}{B_k = u D_k u' + A_k} is below `1e-6` times
#' the mean column variance of `y` (`degenerate` in [corvane_control()]). A degenerate best start gives way to the
#' best start of its g that is not; a g whose every start is degenerate is
#' flagged (`degenerate` in `criteria` and `model_table`) and never chosen,
#' and one warning names them (an error when no other fit is left).
#' [select_g()] returns such a fit when asked, with a warning; `print` and
#' `summary` show the flag.
#' With error variances per component and a model that fits any single
#' profile exactly (such as free means with one error variance per design
#' point) EM from small classes collapses onto a one-profile component until
#' an iteration fails; a g where every start failed so is named in the
#' warning about failed starts, with this reason. `variance = "equal"`
#' bounds the likelihood there.
#'
#' **Over-splitting.** BIC and ICL answer how many Gaussian components
#' describe the data best, not how many groups there are. When the profiles
#' vary along a continuum rather than fall into separate groups (expression
#' time courses ordered by cell-cycle phase are the common case), each extra
#' component still fits the data better by more than its parameters cost, so
#' the criterion keeps falling and takes the largest g offered; on the yeast
#' cell-cycle sets it does so for every model tried. `corvane` warns when the
#' chosen g is the largest tried, `plot(fit, "criteria")` says so under its
#' title, and [select_g()] gives the fit for a number chosen on other
#' grounds (the known number of phases, or the g beyond which the criterion
#' falls only slowly); its fits are those of the same search, so nothing is
#' refitted. Merging the chosen components back to a known number by their
#' posteriors did not recover the phases better on these sets.
#'
#' **Choosing the model.** Several values of `ncov`, `shared` or `variance`,
#' or lists of designs for `x`, `u`, `v` and `w` (`NULL` in a list stands for
#' the default design), give candidate models, their full crossing (`w` may
#' also name its design: `"single"`, one error variance, or `"per-time"`, one
#' per design point, and `c("single", "per-time")` crosses them); `models`
#' gives a set that is not a crossing. Every candidate is fitted over the
#' whole range of g from the same starts, and the (model, g) with the smallest
#' criterion is chosen (on ties the first model, then the smallest g). A
#' candidate is named by the names of its designs, its structure, `"shared"`
#' or `"no shared"` and, when pooled or compared, its error variances (e.g.
#' `"cubic, common, no shared"`); with `models`, by the names of that list.
#' [model_criteria()], [select_model()], `summary` and `plot(fit, "criteria")`
#' show and pick among them.
#' Every candidate is fitted to the same profiles (only profiles without an
#' observed value are left out, and any candidate can take every other one),
#' so adding a candidate changes no other candidate's data. Which families
#' BIC can and cannot choose between is in the vignette's section "Choosing
#' the model".
#'
#' **The shared effect.** With `v` the identity the shared effect only adds
#' \eqn{\theta_k I}{theta_k I} to the covariance of a profile, the same as a
#' larger error variance: the data cannot tell the two apart and the criteria
#' prefer `shared = FALSE` whatever the data. So it is off by default, and when
#' it is asked for its default design is `x`: a deviation of the cluster's
#' mean curve within the span of `x`, shared by its profiles. `v = diag(m)`
#' gives the per-point effect.
#'
#' **How the models are fitted.** Without the shared effect every iteration
#' is an EM step (an ECM step, error variances then coefficients, when the
#' error groups have different variances) for the log-likelihood that is
#' reported: `lk` never falls, beyond rounding. With `shared = TRUE` the
#' iteration predicts \eqn{c_k}{c_k} as one draw for the whole cluster, from
#' all its profiles, while the log-likelihood reported and compared (and the
#' posteriors) treat \eqn{\theta_k v v^T}{theta_k v v'} as part of each
#' profile's own covariance: this model is fitted by an iteration whose
#' likelihood is not guaranteed to rise, and its fits are not maxima of
#' that likelihood. Its plain EM run stops as soon as the log-likelihood
#' falls (by more than rounding), and counts as converged then. For every
#' model, under either `method`, the fit returned is the best point of its
#' own history: when the log-likelihood fell below a value it had reached,
#' the iteration with the largest one is run again and the estimates,
#' posteriors and criteria are those of that point, `loglik = max(lk)`.
#'
#' **Data in other shapes.** Besides a matrix or a wide data frame, `corvane`
#' takes data in long format, one row per measurement (the formula
#' `value ~ time | id` with `data`, or `data` with the columns named by `id`,
#' `times` and `value`), reshaped to one profile per id and one design point
#' per distinct time (an (id, time) without a value is a missing cell, one
#' that appears twice an error); and an `ExpressionSet` or a
#' `SummarizedExperiment`, whose features are the profiles and whose samples
#' are the design points (`times` may name a column of the sample data).
#'
#' **Data that cannot be fitted** are refused: fewer than 2 profiles, every
#' profile constant over the design points (no error variance to estimate),
#' or every profile the same as the first (nothing to cluster). So are
#' designs that leave parameters unidentified: repeated or all-equal times,
#' and an `x`, `u`, `v` or `w` with more columns than design points or of
#' rank below its number of columns; the error names the dependent columns.
#'
#' **Warnings about the fit.** Besides the iteration limit, a warning gives
#' the pace of EM at the end of the fits that reached it, its usual causes
#' when they hold (much of the data missing, as when long-format profiles
#' do not share their times; profile effects far larger than the noise) and
#' the `resume()` or `itmax` that would finish them; one names the g whose
#' best fit has fewer classes than components, and one the clusters of the
#' chosen fit with fewer profiles than the parameters they have of their
#' own (mean coefficients, error variances, a per-cluster `D_k`, `theta_k`).
#'
#' **Missing values.** With `na_action = "model"` each profile enters the
#' likelihood through the normal density of its observed values, the missing
#' cells integrated out (exact when they are missing at random); both methods
#' fit this observed-data likelihood, and a fit with no missing cell is the
#' same under every `na_action`. Every profile with an observed value is
#' fitted, also one with fewer values than `x` has columns (it informs the
#' class means through its posteriors); only profiles without one are
#' dropped. Data in long format whose profiles do not
#' share their times are built on the union of the times, each profile
#' observed at its own, with a warning when that union has more than twice
#' the median number of times per profile.
#' @param y numeric matrix or data frame of profiles: one row per profile, one
#'   column per design point; or a formula `value ~ time | id` for `data` in
#'   long format; or an `ExpressionSet` or `SummarizedExperiment` (see Details).
#'   A data frame may keep the profile names in one character or factor
#'   column, first or last: it becomes the row names (with a message). A
#'   `groupedData` object (nlme) is read with its own formula
#'   `value ~ time | id` (said in a message). A plain vector and a single
#'   column are refused: each profile needs at least 2 design points.
#' @param g number(s) of clusters to try; one value or a range.
#' @param times design points, one per column of `y`, distinct (repeated
#'   or all-equal times are refused). When left out they come from the data,
#'   with a message of class `"corvane_times_message"` saying where: a
#'   sample column named `time` (in any case) of an `ExpressionSet` or
#'   `SummarizedExperiment`, else the column (sample) names when each is a
#'   number or the same text around a distinct number (`"0"`, `"t15"`,
#'   `"cdc15_10"`), else `1, ..., m`.
#'   Must be numeric (numbers stored as text are refused rather than guessed
#'   at: convert them with [as.numeric()]); one string names the time column
#'   of `data` in long format, or a column of the sample data of an
#'   `ExpressionSet` or `SummarizedExperiment`. Left out with a formula: the
#'   times come from its time variable. A `Date` is taken as days since the
#'   earliest date and a `difftime` in its own units (each with a message);
#'   date-times (`POSIXct`) are refused: convert them, e.g.
#'   `as.numeric(difftime(t, min(t), units = "hours"))`. The same holds for
#'   the time column of data in long format.
#' @param x fixed-effects design, an `m` by `p` matrix or a one-sided formula
#'   in `times` (e.g. `~ poly(times, 2)` or
#'   `~ 0 + fourier_basis(times, period = 63)`). Default, with `k` the
#'   number of distinct times: a polynomial of degree `min(3, k - 1)` for
#'   `k <= 5`, else a cubic B-spline basis with `max(4, min(8, k %/% 2))`
#'   columns (see [bases]). A list of such designs gives
#'   candidate models (see Details); so do lists for `u`, `v` and `w`.
#' @param u design of the profile effect b, `m` by `qb` matrix or formula;
#'   default a random level and slope per profile, `poly_basis(times, 1)`
#'   (a column of ones, a random level alone, below three distinct times);
#'   `u = ~ 1` gives the level alone.
#' @param v design of the shared cluster effect c, `m` by `qc` matrix or
#'   formula; default the mean design `x` (a random deviation of the
#'   cluster's mean curve within the span of `x`, shared by its profiles).
#'   Used only with `shared = TRUE`; see **The shared effect**.
#' @param w `m` by `ne` matrix of error-group weights, finite and `>= 0`
#'   (a vector is taken as group labels, one per design point); default one
#'   group. By name: `"per-time"` gives one error variance per design point
#'   (`w = diag(m)`, a group per time) and `"single"` one for all (the
#'   default); `c("single", "per-time")` tries both, as candidates crossed
#'   with the other settings (as several values of `variance` are), and
#'   `models = list(a = list(w = "per-time"), ...)` names one per model. A
#'   character vector all of whose entries are these names is read as names,
#'   not as group labels (give labels as a factor to avoid this).
#' @param ncov structure of the covariance of b: a name above or its code
#'   0 to 5; several give candidate models (see Details).
#' @param shared whether the shared cluster effect c is in the model:
#'   `FALSE` by default (see **The shared effect**); `c(TRUE, FALSE)` tries
#'   both (see Details).
#' @param variance the error variances: `"varying"` (one set per component)
#'   or `"equal"` (one set pooled over the components);
#'   `c("varying", "equal")` tries both (see Details).
#' @param criterion criterion that chooses g: `"BIC"`, `"AIC"` or `"ICL"`.
#' @param nstart the largest number of k-means starts per g (see
#'   **Starting values**).
#' @param seed seed for the starts; `NULL` draws them from the session's
#'   random number stream. With a seed the session's stream is left as it was.
#' @param cores `NULL` (default) to run the starts under the [future::plan()]
#'   in force (sequential unless set), or a number of local workers to use
#'   for this call, see **Parallel and distributed starts**.
#' @param na_action what to do with missing cells (`NA`, `NaN`, `Inf`, or
#'   in long format a time a profile has no row for): `"model"` (default)
#'   fits every profile on its observed cells, the missing ones integrated
#'   out of the likelihood (missing at random), so that the log-likelihood,
#'   the criteria and the posteriors are those of the observed values;
#'   profiles without an observed value are dropped with a message giving
#'   their number (the same profiles for every candidate model). `"drop"` drops every profile with a missing cell, with a
#'   message; `"fail"` makes them an error naming them. See **Missing
#'   values**.
#' @param drop_incomplete superseded by `na_action`: when given, `TRUE`
#'   means `na_action = "drop"` and `FALSE` means `na_action = "fail"`.
#' @param verbose `TRUE` or `FALSE`: show a progress bar over the starts
#'   (through \pkg{progressr}'s handlers) and print one line per g with its
#'   starts, best log-likelihood and time (see **Parallel and distributed
#'   starts**).
#' @param data data frame in long format, one row per measurement (see
#'   Details), with the formula `y` or with `id`, `times` and `value`. A
#'   `groupedData` object given as `data` alone is read with its own formula.
#' @param id,value names of the columns of `data` holding the profile
#'   identifier and the measured value (the time column is named by `times`).
#' @param assay name or index of the assay of a `SummarizedExperiment`.
#' @param models candidate models that are not a crossing: a list of models,
#'   each a list of some of the settings `x`, `u`, `v`, `w`, `ncov`,
#'   `shared`, `variance`; the names of the list name the models (see Details).
#' @param start optional warm start: a `"corvane"` fit (its chosen
#'   parameters) or a list with `pro`, `beta` (`p` by `g`), `sigma` (`ne` by
#'   `g`) and optionally `D` (`qb` by `qb` by `g`) and `theta`; then g is
#'   taken from it, `g` and `nstart` are ignored (a `g` given that is not
#'   the start's is warned about) and the fit runs from these parameters
#'   alone (through the engine, under either method). See also [resume()] to
#'   continue a fit.
#' @param control settings of the EM runs: iteration limit, tolerance,
#'   method and short-run multi-start, made by [corvane_control()] (a plain
#'   list of its arguments is checked the same way).
#' @param itmax,tol,method,short deprecated: give them to
#'   [corvane_control()] as `control`. When given, they replace the values of
#'   `control`, with a warning.
#' @return An object of class `"corvane"`: a list with the chosen fit
#'   (`g`, `parameters` with `pro`, `beta` (`p` by `g`), `sigma` (`ne` by
#'   `g`), `D` (`qb` by `qb` by `g`), `theta`, `chat` (`qc` by `g`) and
#'   `estep`, the `beta`, `sigma`, `D` and `theta` of the last iteration's
#'   start, on which the closing E-step conditions: it predicts `chat` and
#'   gives `z` from them with the final `pro`; `z` the
#'   posterior probabilities, `classification`, `uncertainty`
#'   (`1 - max_k z`); `loglik`, `df`, `bic`, `aic`, `icl`; `iterations`,
#'   `converged`, `lk` the log-likelihood of each iteration), the table of
#'   criteria over g (`criteria`), the best fit of every g (`models`, see
#'   [select_g()]; its `z` and `classification` carry the profiles' names,
#'   and the top level's are those of the fit in use), the data and designs used (`y` keeps its missing cells
#'   as `NA`), and `dropped`, the rows of `y` removed as incomplete, or
#'   without an observed value under `na_action = "model"` (for data in long
#'   format or Bioconductor objects, the positions among the profiles before
#'   dropping). With missing cells the fit also holds `gaps`, the counts `profiles`
#'   (kept profiles with a missing cell), `cells` (missing cells among them)
#'   and `dropped` (profiles dropped without an observed value). For the candidate
#'   models: `model`, the name of the chosen model; `model_table`, a data
#'   frame with one row per (model, g) and the columns `model` (a factor with
#'   the candidates as levels, in order), `g`, `loglik`, `df`, `BIC`, `AIC`,
#'   `ICL`, `iterations`, `converged`, `starts`, `failed`, `degenerate`
#'   (see **Degenerate fits**; `NA` where every start failed) and `variance`
#'   (the model's error variances, `"varying"` or `"equal"`); `candidates`, a
#'   list by model name of each candidate's settings (`name`, the designs `x`,
#'   `u`, `v`, `w` and `xterms`, `ncov`, `ncov_name`, `shared`, `variance`),
#'   its table by
#'   g (`criteria`), its best fit for every g (`models`) and its start
#'   failures. With one candidate these hold that model alone. `variance`
#'   is the chosen model's error variances, `"varying"` or `"equal"`. `scale` is
#'   the factor `s` of **Units**; every estimate is in the units of `y`.
#'   `call` is the matched call, which [update()][update.corvane()]
#'   re-evaluates to refit with other arguments; `control` the settings of
#'   the runs, whose `itmax`, `tol` and `method` are also kept at the top
#'   level.
#' @seealso [corvane_control()], [update.corvane()], [resume()],
#'   [select_g()], [select_model()], [model_criteria()],
#'   [predict.corvane()], [plot.corvane()], [bases].
#' @examples
#' sim <- simulate_profiles(n = 60, seed = 1)
#' fit <- corvane(sim$y, g = 1:4, times = sim$times, nstart = 4, seed = 2)
#' fit
#' fit$criteria
#' adjusted_rand(fit$classification, sim$cluster)
#'
#' # the same profiles in long format: one row per (profile, time)
#' long <- data.frame(gene = rep(rownames(sim$y), each = ncol(sim$y)),
#'                    minute = rep(sim$times, nrow(sim$y)),
#'                    expr = as.vector(t(sim$y)))
#' fit2 <- corvane(expr ~ minute | gene, data = long, g = 1:4, nstart = 4, seed = 2)
#' all.equal(fit2$z, fit$z)
#'
#' # the structure and the shared effect chosen with g, by BIC
#' fit3 <- corvane(sim$y, g = 2:4, times = sim$times, ncov = c("none", "common"),
#'                 shared = c(TRUE, FALSE), nstart = 3, seed = 2)
#' fit3$model
#' model_criteria(fit3)
#' # a set that is not a crossing
#' fit4 <- corvane(sim$y, g = 2:4, times = sim$times, nstart = 3, seed = 2,
#'                 models = list(full = list(),
#'                               lean = list(ncov = "none", shared = FALSE),
#'                               quadratic = list(x = ~ poly(times, 2))))
#' fit4$model_table[, c("model", "g", "df", "BIC")]
#'
#' # error variances varying by cluster or pooled over them, chosen by BIC
#' fit5 <- corvane(sim$y, g = 2:3, times = sim$times, nstart = 3, seed = 2,
#'                 variance = c("varying", "equal"))
#' fit5$model_table[, c("model", "g", "df", "BIC", "variance")]
#'
#' # The same data in other units: the same clusters, estimates in those units.
#' fit100 <- corvane(100 * sim$y, g = 1:4, times = sim$times, nstart = 4, seed = 2)
#' c(fit100$g, fit$g)
#' fit100$loglik - (fit$loglik - length(sim$y) * log(100))
#'
#' # Refit with other arguments: the stored call with the changes.
#' fit1 <- update(fit, g = 3, ncov = "none")
#' c(fit1$g, fit1$ncov_name)
#'
#' # A tenth of the cells missing: every profile fitted on its observed
#' # values, the same clusters.
#' ygap <- sim$y
#' ygap[matrix(runif(length(ygap)) < 0.1, nrow(ygap))] <- NA
#' fitgap <- corvane(ygap, g = 3, times = sim$times, nstart = 4, seed = 2)
#' fitgap$gaps
#' table(fitgap$classification, fit$classification)
#'
#' \donttest{
#' # Starts on two background R sessions; the fit is identical.
#' old <- future::plan(future::multisession, workers = 2)
#' fitp <- corvane(sim$y, g = 1:4, times = sim$times, nstart = 4, seed = 2)
#' identical(fitp$z, fit$z)
#' future::plan(old)
#' }
#' @export
corvane <- function(y = NULL, g = 1:5, times = NULL, x = NULL, u = NULL,
                    v = NULL, w = NULL, ncov = "common", shared = FALSE,
                    variance = "varying",
                    criterion = c("BIC", "AIC", "ICL"), nstart = 10L,
                    seed = NULL, cores = NULL, drop_incomplete = FALSE,
                    na_action = c("model", "drop", "fail"),
                    verbose = interactive(), data = NULL, id = NULL,
                    value = NULL, assay = 1L, models = NULL, start = NULL,
                    control = corvane_control(), itmax, tol, method, short) {
  call <- match.call()
  pin_blas()
  criterion <- match.arg(criterion)
  check_flag(drop_incomplete, "drop_incomplete")
  na_given <- !missing(na_action)
  na_action <- match.arg(na_action)
  # drop_incomplete, superseded by na_action, keeps its meaning when given:
  # TRUE drops incomplete profiles, FALSE refuses them.
  if (!missing(drop_incomplete)) {
    old_na <- if (drop_incomplete) "drop" else "fail"
    if (na_given && !identical(old_na, na_action))
      stop(sprintf("drop_incomplete = %s asks for na_action = \"%s\" but na_action = \"%s\" was given; give na_action alone",
                   drop_incomplete, old_na, na_action), call. = FALSE)
    na_action <- old_na
  }
  check_flag(verbose, "verbose")
  control <- as_control(control)
  old <- list(itmax = if (!missing(itmax)) itmax, tol = if (!missing(tol)) tol,
              method = if (!missing(method)) method,
              short = if (!missing(short)) short)
  given <- c(itmax = !missing(itmax), tol = !missing(tol),
             method = !missing(method), short = !missing(short))
  if (any(given)) {
    args <- paste0(names(given)[given], " = ", collapse = ", ")
    warning(sprintf("corvane(%s) is deprecated; use control = corvane_control(%s)",
                    args, args), call. = FALSE)
    ctl <- unclass(control)
    ctl[names(given)[given]] <- old[given]
    control <- do.call(corvane_control, ctl)
  }
  g_given <- !missing(g)
  dat <- corvane_input(y, times, data, id, value, assay, na_action)
  y <- dat$y
  times <- dat$times
  cands <- candidate_models(x, u, v, w, ncov, shared, models, variance)
  multi <- length(cands) > 1L || !is.null(models)
  for (i in seq_along(cands)) {
    cm <- cands[[i]]
    cands[[i]]$des <- in_model(cm$name, build_designs(times, cm$x, cm$u, cm$v, cm$w),
                               prefix = multi)
  }
  # Missing cells stay in y as NA and are integrated out by the fit; only a
  # profile without an observed value is dropped, the same for every
  # candidate.
  sparse <- drop_sparse(y)
  if (length(sparse$dropped)) {
    y <- sparse$y
    dat$dropped <- sparse$dropped
  }
  check_variation(y, dat$dropped)
  n <- nrow(y)
  m <- ncol(y)
  g <- check_g(g, n)
  if (!is.null(start)) {
    if (length(cands) > 1L)
      stop("'start' continues one model: give a single candidate", call. = FALSE)
    start <- check_start(start, cands[[1L]]$des)
    if (g_given && !identical(g, length(start$pro)))
      warning(sprintf("'start' has g = %d components; g = %s is ignored",
                      length(start$pro), g_label(g)), call. = FALSE)
    g <- length(start$pro)
    nstart <- 1L
  }
  nstart <- check_count(nstart, "nstart")
  if (!is.null(cores)) cores <- check_count(cores, "cores")
  fits <- fit_candidates(cands, y, g, nstart = nstart, control = control,
                         start = start, seed = seed, cores = cores,
                         verbose = verbose, criterion = criterion)
  # Every fit's posteriors and classes carry the profiles' names, so that
  # the chosen fit's are the object's z and classification themselves
  # (set_model): the object holds them once.
  for (i in seq_along(fits))
    fits[[i]]$models <- lapply(fits[[i]]$models, function(f)
      if (is.null(f$z)) f else named_posteriors(f, rownames(y)))
  tab <- model_table(fits)
  failures <- unlist(lapply(fits, function(f)
    if (length(f$failures))
      paste0(if (length(fits) > 1L) sprintf("model '%s', ", f$name), f$failures)))

  obj <- list(call = call, y = y, times = times, x = NULL, u = NULL,
              v = NULL, w = NULL, xterms = NULL, ncov = NULL,
              ncov_name = NULL, shared = NULL, variance = NULL,
              criterion = criterion,
              nstart = nstart, itmax = control$itmax, tol = control$tol,
              method = control$method, control = control, seed = seed,
              dropped = dat$dropped, criteria = NULL, models = NULL,
              failures = NULL)
  class(obj) <- "corvane"
  # With missing cells: the counts of what is missing (see drop_sparse);
  # the mask of the observed cells is !is.na(y), kept nowhere else.
  if (!is.null(sparse$gaps)) obj$gaps <- sparse$gaps
  if (any(!is.na(tab$BIC))) warn_degenerate(tab, fits)
  best <- choose_model(tab, criterion)
  if (is.null(best))
    stop(paste(c("every start failed:", failures), collapse = "\n  "),
         call. = FALSE)
  if (length(failures))
    warning(paste(c("some starts failed and were skipped:", failures),
                  collapse = "\n  "), call. = FALSE)
  if (length(g) > 1L) {
    which_model <- if (length(fits) > 1L) sprintf(" (model '%s')", best$model) else ""
    if (best$g == max(g))
      warning(sprintf(paste0("%s chose g = %d%s, the largest value tried; try a wider range of g. ",
                             "When the profiles vary along a continuum (such as cell-cycle phase) ",
                             "rather than fall into separate groups, the criterion keeps adding ",
                             "components: choose the number with select_g() ",
                             "(see 'Over-splitting' in ?corvane)"),
                      criterion, best$g, which_model), call. = FALSE)
    else if (best$g == min(g) && best$g > 1L)
      warning(sprintf("%s chose g = %d%s, the smallest value tried; try a wider range of g",
                      criterion, best$g, which_model), call. = FALSE)
  }
  obj <- use_candidate(obj, fits[[best$model]])
  obj$model_table <- tab
  obj$candidates <- fits
  obj <- set_model(obj, best$g)
  warn_unconverged(obj)
  warn_slow(obj)
  warn_empty_classes(obj)
  warn_fit(obj, converged = FALSE)
  warn_small_clusters(obj)
  obj
}

# g for a message: "2:4" for a run of whole numbers, else "2, 5, 7".
g_label <- function(g) {
  if (length(g) > 2L && all(diff(g) == 1L)) sprintf("%d:%d", g[1L], g[length(g)])
  else paste(g, collapse = ", ")
}

#' Refit with other arguments
#'
#' Re-evaluates the call that made a [corvane()] fit, with the arguments in
#' `...` replacing (or added to) those of the call, in the manner of
#' [stats::update()]: `update(fit, g = 3, ncov = "none")` fits g = 3 with no
#' profile effect on the same data, from starts drawn anew. An argument set
#' to `NULL` is removed from the call, so it takes its default. The call is
#' evaluated in the environment `update` is called from, where the data it
#' names must be found. To run more iterations of the fit as it is, see
#' [resume()].
#'
#' @param object a `"corvane"` fit.
#' @param ... arguments of [corvane()] to change, named.
#' @param evaluate if `FALSE`, the changed call is returned unevaluated.
#' @return The new `"corvane"` fit, or the call when `evaluate = FALSE`.
#' @examples
#' sim <- simulate_profiles(n = 40, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 1:3, times = sim$times, nstart = 2, seed = 1)
#' update(fit, g = 2, ncov = "none", evaluate = FALSE)
#' fit2 <- update(fit, g = 2, ncov = "none")
#' c(fit2$g, fit2$ncov_name)
#' @importFrom stats update
#' @export
update.corvane <- function(object, ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  if (is.null(call))
    stop("the fit holds no call to refit", call. = FALSE)
  check_flag(evaluate, "evaluate")
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras)) {
    nm <- names(extras)
    if (is.null(nm) || any(!nzchar(nm)))
      stop("update() takes named arguments of corvane(), e.g. update(fit, g = 3)",
           call. = FALSE)
    known <- !is.na(match(nm, names(call)))
    for (a in nm[known]) call[[a]] <- extras[[a]]
    if (any(!known)) call <- as.call(c(as.list(call), extras[!known]))
  }
  if (evaluate) eval(call, parent.frame()) else call
}

#' Continue a fit
#'
#' Runs more EM iterations from the parameters of the chosen fit of a
#' [corvane()] object (all of them, including \eqn{D_k}{D_k} and
#' \eqn{\theta_k}{theta_k}), on the same data and designs, and returns the
#' object with that fit replaced. Use it when a fit stopped at `itmax`, or to
#' tighten `tol`. The model and the data stay those of the fit: to change
#' them, refit with [update()][update.corvane()].
#'
#' @param object a `"corvane"` fit.
#' @param control settings of the further run, from [corvane_control()]
#'   (its `short` is not used); default the `itmax`, `tol` and `method` of
#'   the fit, except that a fit which stopped at its iteration limit gets
#'   four times that limit (said in a message; give `itmax` to choose).
#'   `itmax` counts the further iterations only.
#' @param ... `itmax`, `tol` or `method`, replacing those of `control`
#'   (e.g. `resume(fit, itmax = 500)`). Arguments that would change the
#'   model or the data (`g`, `ncov`, `shared`, `variance`, `x`, `u`, `v`, `w`, `times`,
#'   `y`, `data`, ...) are refused.
#' @return The continued `"corvane"` object; `iterations` and `lk` count the
#'   earlier iterations too, `itmax`, `tol`, `method` and `control` are those
#'   of the further run.
#' @examples
#' sim <- simulate_profiles(n = 40, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 2, times = sim$times, nstart = 2, seed = 1,
#'                control = corvane_control(itmax = 15))
#' fit2 <- resume(fit, itmax = 500)
#' c(fit$loglik, fit2$loglik)
#' c(fit$iterations, fit2$iterations)
#' @export
resume <- function(object, ...) UseMethod("resume")

#' @rdname resume
#' @export
resume.corvane <- function(object,
                           control = corvane_control(itmax = object$itmax,
                                                     tol = object$tol,
                                                     method = object$method %||% "em"),
                           ...) {
  pin_blas()
  default_control <- missing(control)
  dots <- list(...)
  nm <- names(dots) %||% rep("", length(dots))
  model_args <- c("y", "g", "times", "x", "u", "v", "w", "ncov", "shared",
                  "variance", "data", "id", "value", "assay", "models", "start", "nstart",
                  "seed", "criterion", "drop_incomplete", "na_action")
  bad <- nm[nm %in% model_args]
  if (length(bad))
    stop(sprintf(paste0("resume() continues the fit with its own model and data, ",
                        "which %s would change; refit with update(object, %s) instead"),
                 paste(sprintf("'%s'", bad), collapse = ", "),
                 paste0(bad, " = ", collapse = ", ")), call. = FALSE)
  settings <- nm[nm %in% c("itmax", "tol", "method")]
  rest <- dots[!(nm %in% settings)]
  if (length(rest)) do.call(no_dots, c(rest, list(fun = "resume")))
  control <- as_control(control)
  # A fit that stopped at its limit is given a larger one unless the caller
  # chose the limit.
  if (default_control && !("itmax" %in% settings) && !isTRUE(object$converged)) {
    ctl <- unclass(control)
    ctl$itmax <- resume_limit(object$itmax)
    control <- do.call(corvane_control, ctl)
    message(sprintf("the fit stopped at its limit of %d iterations; resume() runs up to %d more (give itmax = to choose)",
                    object$itmax, control$itmax))
  }
  if (length(settings)) {
    ctl <- unclass(control)
    ctl[settings] <- dots[settings]
    control <- do.call(corvane_control, ctl)
  }
  des <- list(x = object$x, u = object$u, v = object$v, w = object$w)
  g <- object$g
  ctl <- run_settings(control, object$ncov, as.integer(object$shared),
                      variance_flag(object$variance %||% "varying"))
  # As in corvane(), the engine runs on y / s, read from y as it goes, and
  # the fit comes back in y's units.
  s <- object$scale %||% 1
  st <- scale_start(check_start(object, des), s)
  ctl$yscale <- s
  r <- fit_engine(object$y, des, g, ctl, st, control$method)
  if (!isTRUE(r$ok))
    stop("the continued fit failed: ", r$reason, call. = FALSE)
  r <- unscale_fit(r, s, observed_values(object$y))
  r$iterations <- object$iterations + r$iterations
  r$lk <- c(object$lk, r$lk)
  r$seed <- object$start_seed
  r$icl <- icl(r$bic, r$z, r$classification)
  # A fit that was sound can still collapse when it is run further: test the
  # continued one as the search tests every fit.
  r$variance_ratio <- fit_ratio(r, des, mean_column_variance(object$y), ctl$degenerate)
  object$models[[as.character(g)]] <- r
  a <- match(g, object$criteria$g)
  object$criteria[a, c("loglik", "BIC", "AIC", "ICL")] <-
    c(r$loglik, r$bic, r$aic, r$icl)
  object$criteria$iterations[a] <- r$iterations
  object$criteria$converged[a] <- r$converged
  if (!is.null(object$criteria$degenerate))
    object$criteria$degenerate[a] <- collapsed_ratio(r$variance_ratio, ctl$degenerate)
  if (!is.null(object$model_table)) {
    b <- which(object$model_table$model == object$model & object$model_table$g == g)
    cols <- intersect(names(object$criteria), names(object$model_table))
    if (length(b) == 1L) object$model_table[b, cols] <- object$criteria[a, cols]
    if (!is.null(object$candidates[[object$model]]))
      object$candidates[[object$model]]$criteria <- object$criteria
  }
  if (collapsed_ratio(r$variance_ratio, ctl$degenerate))
    warning(sprintf("the continued fit with g = %d is degenerate: a component's covariance collapsed to %.1e of the data's variance, and its log-likelihood and criteria are those of a likelihood without bound",
                    g, r$variance_ratio), call. = FALSE)
  object$itmax <- control$itmax
  object$tol <- control$tol
  object$method <- control$method
  object$control <- control
  object <- set_model(object, g)
  warn_fit(object)
  object
}
