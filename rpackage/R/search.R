# The search over (g, start): the candidate partitions of every g, the
# schedule that runs them in rounds and drops those that cannot win, and the
# fit of each candidate model over the range of g.

# Fits one candidate over the range of g: the part of a corvane object that
# depends on the model. `control` is the user's corvane_control(), `start`
# a warm start or NULL, `criterion` the one that chooses g. Starts come
# from fit_range with the given seed. With verbose, one line per g says how
# its starts went (`label` names the model when there are several).
fit_model <- function(y, des, g, ncov, shared, nstart, control, start, seed,
                      cores, verbose, label = NULL, variance = "varying",
                      criterion = "BIC") {
  # The fit runs on y / s, each value times 1 / s, and its results come
  # back in y's units (R/units.R). Large data are not copied: the engine
  # and the starts read y and rescale as they go (ctl$yscale = s).
  s <- check_scale(data_scale(y, des$x))
  if (!is.null(start)) start <- scale_start(start, s)
  ctl <- run_settings(control, ncov, as.integer(shared), variance_flag(variance),
                      start = start, criterion = criterion)
  yfit <- y
  ctl$yscale <- s
  if (length(y) <= tuning$copy_values) {
    yfit <- y * (1 / s)
    ctl$yscale <- 1
  }
  sel <- fit_range(yfit, des, g, ctl, nstart = nstart, seed = seed,
                   cores = cores, verbose = verbose)
  # The log-likelihood is that of the observed values.
  sel <- unscale_selection(sel, s, observed_values(y))
  if (isTRUE(verbose)) report_range(sel, label)
  list(x = des$x, u = des$u, v = des$v, w = des$w, xterms = des$xterms,
       ncov = ncov, ncov_name = ncov_label(ncov), shared = shared,
       variance = variance, scale = s,
       criteria = sel$table, models = sel$models, failures = sel$failures)
}

# One line per g of a fit_range() result: its starts, failures, the best
# log-likelihood (in y's units) and the time its starts took together.
report_range <- function(sel, label = NULL) {
  tab <- sel$table
  for (a in seq_len(nrow(tab))) {
    failed <- if (tab$failed[a] > 0L) sprintf(" (%d failed)", tab$failed[a]) else ""
    best <- if (is.na(tab$loglik[a])) "no fit"
            else sprintf("best loglik %.1f", tab$loglik[a])
    cat(sprintf("%sg = %d: %d start%s%s, %s, %.1f s\n",
                if (is.null(label)) "" else sprintf("model '%s', ", label),
                tab$g[a], tab$starts[a], if (tab$starts[a] == 1L) "" else "s",
                failed, best, sel$seconds[a]))
  }
}

# Fits every candidate with the same starts. With a seed, fit_range sets it
# for each model; without one, the session's random state is put back before
# each model, so every model draws the same start seeds (those a call with
# that model alone would draw) and the stream is left as after one model.
fit_candidates <- function(cands, y, g, nstart, control, start, seed, cores,
                           verbose, criterion = "BIC") {
  state <- if (is.null(seed) && length(cands) > 1L) current_seed()
  label <- length(cands) > 1L
  fits <- lapply(cands, function(cm) {
    if (!is.null(state)) restore_seed(state)
    fit_model(y, cm$des, g, cm$ncov, cm$shared, nstart, control, start, seed,
              cores, verbose, label = if (label) cm$name,
              variance = cm$variance %||% "varying", criterion = criterion)
  })
  names(fits) <- vapply(cands, `[[`, character(1), "name")
  for (i in seq_along(fits)) fits[[i]]$name <- cands[[i]]$name
  fits
}

# Fits every g and tabulates the best fit per g, on y / ctl$yscale (1 when
# absent), which every step reads from y. One seed per g is drawn
# before any fit runs; the candidate partitions of g are made under it, so
# the results do not depend on how the work is spread over processes. The
# session's random stream is left as after the draw of the seeds (untouched
# when `seed` is given).
fit_range <- function(y, des, g, ctl, nstart, seed, cores, verbose) {
  seeds <- with_seed(seed, sample.int(.Machine$integer.max, length(g)), fixed = TRUE)
  # The data's mean column variance, once: the starts' variance floor, the
  # scale of SQUAREM's parameter test and the degenerate-fit test use it.
  ys <- ctl$yscale %||% 1
  vy <- mean_column_variance(y, ys)
  floor_var <- tuning$floor_share * vy
  if (!is.finite(floor_var) || !(floor_var > 0)) floor_var <- tuning$floor_min
  ctl$data_sd <- accel_scale(y, vy)
  shared <- list(y = y, des = des, ctl = ctl, floor_var = floor_var,
                 nstart = nstart, one_g = length(g) == 1L, vy = vy)
  # What every pass reads, kept by the workers until the call ends.
  shared$held <- pool_hold(names(shared))
  on.exit(pool_release(shared$held, cores), add = TRUE)
  # The k-means spaces, the same for every g, for the phase that makes the
  # partitions only.
  spaces <- if (is.null(ctl$start)) partition_spaces(y, des, ys)
  # The spaces (the curves, n by p) serve the neighbour passes alone.
  neighbours <- is.null(ctl$start) && length(g) > 1L && ctl$neighbours
  # On a batch scheduler, a g's partitions are made in the job that runs its
  # first phase of rounds (first_phase): one pass fewer, the same units.
  if (is.null(ctl$start) && length(g) > 1L && batch_plan(cores)) {
    units <- keep_seed(first_phase(g, seeds, c(shared, list(spaces = spaces)),
                                   cores, verbose))
    if (!neighbours) spaces <- NULL
    units <- run_rounds(limit_above_best(units, shared), shared, cores, verbose,
                        from = tuning$limit_rounds[1L] + 1L)
  } else {
    units <- keep_seed(search_units(g, seeds, c(shared, list(spaces = spaces)),
                                    cores, verbose))
    if (!neighbours) spaces <- NULL
    units <- run_rounds(units, shared, cores, verbose)
  }
  units <- resume_parked(units, shared, cores, verbose)
  if (neighbours)
    units <- resume_parked(neighbour_passes(units, g, seeds, shared, spaces, cores,
                                            verbose), shared, cores, verbose)
  tabulate_range(units, g, shared)
}

# Starts from the neighbouring g. EM from a partition that merged two
# clusters does not split them again, nor does it merge two halves of one;
# the fits of g - 1 and g + 1 often hold the classes that g's own starts
# missed. So, after the rounds, each g gets new units: the best fit of
# g - 1 with one of its classes split in two (neighbour_splits), and the
# best fit of g + 1 with two of its classes merged (neighbour_merges). They
# run through the same schedule against the fits already there, in one
# phase: the limit across g is decided once the pass is done (the g it
# leaves out of reach got no new units to begin with). A g whose
# best fit improved hands new starts to its neighbours in the next pass,
# at most `passes` times. A g above the best one that its fits leave out of
# reach of the choice (beyond_reach) gets none. The partitions are made in
# this process, under each g's seed, so the results do not depend on the
# back end.
neighbour_passes <- function(units, g, seeds, shared, spaces, cores, verbose,
                             passes = tuning$neighbour_passes,
                             each = tuning$neighbour_each) {
  changed <- g
  tried <- lapply(g, function(gg) list())
  for (pass in seq_len(passes)) {
    best <- lapply(g, function(gg) best_unit_fit(units, gg, shared))
    far <- beyond_reach(units, shared)
    fresh <- list()
    for (a in seq_along(g)) {
      if (g[a] %in% far) next
      cand <- list()
      kinds <- character(0)
      lo <- match(g[a] - 1L, g)
      hi <- match(g[a] + 1L, g)
      if (!is.na(lo) && g[lo] %in% changed && !is.null(best[[lo]])) {
        sp <- with_seed(seeds[a], fixed = TRUE,
                        neighbour_splits(spaces$curves, best[[lo]]$classification, each))
        cand <- c(cand, sp)
        kinds <- c(kinds, rep(sprintf("split of the g = %d fit", g[lo]), length(sp)))
      }
      if (!is.na(hi) && g[hi] %in% changed && !is.null(best[[hi]])) {
        mg <- neighbour_merges(spaces$curves, best[[hi]]$classification, each)
        cand <- c(cand, mg)
        kinds <- c(kinds, rep(sprintf("merge of the g = %d fit", g[hi]), length(mg)))
      }
      seen <- c(tried[[a]], if (!is.null(best[[a]])) list(best[[a]]$classification))
      s0 <- sum(vapply(units, `[[`, integer(1), "g") == g[a])
      for (j in seq_along(cand)) {
        cl <- cand[[j]]
        if (max(cl) != g[a]) next
        if (any(vapply(seen, near_same, logical(1), cl))) next
        seen[[length(seen) + 1L]] <- cl
        tried[[a]][[length(tried[[a]]) + 1L]] <- cl
        s0 <- s0 + 1L
        fresh[[length(fresh) + 1L]] <- list(g = g[a], s = s0, seed = seeds[a],
                                            kind = kinds[j], part = cl)
      }
    }
    if (!length(fresh)) break
    units <- run_rounds(c(units, fresh), shared, cores, verbose, keep = NULL,
                        pass = sprintf("neighbour pass %d", pass), checks = NULL)
    after <- lapply(g, function(gg) best_unit_fit(units, gg, shared))
    changed <- g[vapply(seq_along(g), function(a) {
      !is.null(after[[a]]) && (is.null(best[[a]]) ||
                               after[[a]]$loglik > best[[a]]$loglik + shared$ctl$tol)
    }, logical(1))]
    if (!length(changed)) break
  }
  units
}

# The fit of the best unit of g that ran to the end, or NULL. With shared
# (des and vy), degenerate fits are passed over: a partition around a
# collapsed component is no seed for its neighbours, and the table would not
# choose it either.
best_unit_fit <- function(units, g, shared = NULL) {
  best <- NULL
  for (u in units) {
    if (u$g != g || isTRUE(u$dropped) || !isTRUE(u$fit$ok) || !isTRUE(u$done)) next
    if (!is.null(best) && u$fit$loglik <= best$loglik) next
    tol <- shared$ctl$degenerate %||% control_default("degenerate")
    if (collapsed_ratio(fit_ratio(u$fit, shared$des, shared$vy, tol), tol)) next
    best <- u$fit
  }
  best
}

# Partitions into one class more than cl: one class of cl split in two by
# k-means (`restarts` restarts) on its rows of z, for the `each` classes
# whose split lowers the within-class sum of squares most. Classes of fewer
# than `smallest` rows are not split.
neighbour_splits <- function(z, cl, each, restarts = tuning$split_restarts,
                             smallest = tuning$split_min) {
  cl <- canonical_labels(cl)
  g <- max(cl)
  gain <- rep(-Inf, g)
  halves <- vector("list", g)
  for (k in seq_len(g)) {
    idx <- which(cl == k)
    if (length(idx) < smallest) next
    zk <- z[idx, , drop = FALSE]
    km <- kmeans_restarts(zk, 2L, restarts, 1L)
    if (!length(km$parts)) next
    h <- km$parts[[1L]]
    ss <- function(a) sum(scale(a, scale = FALSE)^2)
    gain[k] <- ss(zk) - ss(zk[h == 1L, , drop = FALSE]) - ss(zk[h == 2L, , drop = FALSE])
    halves[[k]] <- h
  }
  out <- list()
  for (k in order(-gain)[seq_len(min(each, sum(is.finite(gain))))]) {
    new <- cl
    new[cl == k][halves[[k]] == 2L] <- g + 1L
    out[[length(out) + 1L]] <- canonical_labels(new)
  }
  out
}

# Partitions into one class fewer than cl: two classes of cl merged, for
# the `each` pairs that raise the within-class sum of squares least on z
# (the Ward cost n_a n_b / (n_a + n_b) times the squared distance of the
# class means). None when the fit's classification holds a single class
# (its other components took no profile).
neighbour_merges <- function(z, cl, each) {
  cl <- canonical_labels(cl)
  g <- max(cl)
  if (g < 2L) return(list())
  nk <- tabulate(cl, g)
  cen <- rowsum(z, cl, reorder = TRUE) / nk
  pairs <- utils::combn(g, 2L)
  cost <- apply(pairs, 2L, function(ab) {
    nk[ab[1L]] * nk[ab[2L]] / sum(nk[ab]) * sum((cen[ab[1L], ] - cen[ab[2L], ])^2)
  })
  out <- list()
  for (j in order(cost)[seq_len(min(each, length(cost)))]) {
    new <- cl
    new[cl == pairs[2L, j]] <- pairs[1L, j]
    out[[length(out) + 1L]] <- canonical_labels(new)
  }
  out
}

# The units of work of the search, one per candidate start: for each g its
# candidate partitions (made in the pool, one item per g), or the one warm
# start. A unit is list(g, s, seed, kind, part) before it runs; a g whose
# partitions could not all be made carries the reasons as failed units.
search_units <- function(g, seeds, shared, cores, verbose) {
  if (!is.null(shared$ctl$start))
    return(list(list(g = g[1L], s = 1L, seed = seeds[1L], kind = "given",
                     given = shared$ctl$start)))
  items <- lapply(seq_along(g), function(a) list(g = g[a], seed = seeds[a]))
  made <- pool_map(items, "unit_partitions", shared, cores = cores,
                   verbose = FALSE, weight = g, held = shared$held)
  do.call(c, lapply(seq_along(g), function(a) partition_units(items[[a]], made[[a]])))
}

# The units of one g (item: its g and seed) from its candidate partitions cp.
partition_units <- function(item, cp) {
  units <- list()
  for (s in seq_along(cp$parts))
    units[[length(units) + 1L]] <- list(g = item$g, s = s, seed = item$seed,
                                        kind = cp$kinds[s], part = cp$parts[[s]])
  for (why in cp$reasons)
    units[[length(units) + 1L]] <- list(g = item$g, s = NA_integer_,
                                        seed = item$seed, kind = "k-means",
                                        fit = list(ok = FALSE, reason = why),
                                        done = TRUE)
  units
}

# The units of search_units() after the first phase of run_rounds() (rounds
# 1 to the first of tuning$limit_rounds), in one pass of the pool with one item per g
# that makes its partitions and runs its rounds (first_race); the limit
# across g is left to the caller.
first_phase <- function(g, seeds, shared, cores, verbose) {
  shared <- race_settings(shared, shared$ctl$short)
  shared$round <- 1L
  shared$last <- tuning$limit_rounds[1L]
  items <- lapply(seq_along(g), function(a) list(g = g[a], seed = seeds[a]))
  done <- pool_map(items, "first_race", shared, cores = cores, verbose = verbose,
                   weight = g, label = "corvane-race",
                   message = first_message(Sys.time(), shared$last),
                   held = shared$held)
  do.call(c, done)
}

first_race <- function(item, shared) {
  units <- partition_units(item, unit_partitions(item, shared))
  shared$spaces <- NULL
  race_rounds(units, shared)
}

# The candidate partitions of one g, under its own seed (with the generator
# named, so that a session's RNGkind() does not leak in).
unit_partitions <- function(item, shared) {
  with_seed(item$seed, fixed = TRUE,
            candidate_partitions(shared$spaces, item$g, shared$nstart,
                                 random = random_starts(shared),
                                 restarts = shared$ctl$restarts,
                                 nsub = shared$ctl$subset))
}

# The random partitions per g: as the control says, or by default nstart
# below 50 profiles and none above. With few profiles k-means finds few
# distinct partitions (on nlme's BodyWeight, 16 rats, one at g = 2, whose
# fit is 15 below the best), and a start costs little.
random_starts <- function(shared)
  shared$ctl$random %||% (if (nrow(shared$y) < tuning$random_below) shared$nstart else 0L)

# The schedule. Every unit of a g that has rivals first runs two bursts of
# plain EM, `burst` iterations and then twice as many, and then rounds under
# the chosen method, each twice as long as the one before. After each round
# a unit that cannot catch up with the best of its g is dropped
# (drop_rule). A unit left alone in its g runs to the end at once, under the
# chosen method. burst = 0 runs every unit to the end in one round (none is
# dropped). Units that converge or reach itmax are done; the best done unit
# of each g is its fit. `keep` (short's second number) bounds the units per
# g after the first round.
#
# Each g's race depends on its own units alone but for one rule across g
# (limit_above_best), which is decided at fixed checkpoints: after the
# rounds `checks` (tuning$limit_rounds) of every g, and once all are done.
# (Deciding after every round gives the same fits on the benchmarks' data;
# later rounds leave little to the rule.) Where futures are cheap (this
# process, forks, R sessions), every round is one pass of the pool over the
# units still running, of every g (pooled_rounds): one item per unit, so
# that the longest item is one start's round rather than one g's, and the
# drop rule of each g and the limit at its checkpoints run here between the
# passes. On a batch scheduler, whose every future is a job that takes
# seconds to start, the rounds run in phases, rounds `from` to the first
# checkpoint, to the next, ..., then the rest to the end (within a phase
# each g's rounds are independent of the other g), each phase one pass
# with one item per g that runs all its rounds (race_rounds, phased_rounds),
# the items grouped into one job per worker. Both give the same units,
# whatever the back end; the progress messages are per start and round, or
# per g and phase accordingly. A fit of one g runs its rounds as pool passes
# on every back end, so that its starts can run in parallel. `pass` names
# the call in the messages.
run_rounds <- function(units, shared, cores, verbose, keep = shared$ctl$short,
                       pass = "first pass", from = 1L, checks = tuning$limit_rounds) {
  if (all(vapply(units, function(u) isTRUE(u$done), logical(1)))) return(units)
  shared <- race_settings(shared, keep)
  if (isTRUE(shared$one_g)) return(pooled_rounds(units, shared, cores, verbose, pass))
  if (batch_plan(cores))
    return(phased_rounds(units, shared, cores, verbose, pass, from, checks))
  pooled_rounds(units, shared, cores, verbose, pass, from, checks)
}

# The rounds in phases between the checkpoints `checks` (see run_rounds),
# each phase one pass of the pool with one item per g that has a unit still
# running (race_rounds), the limit across g after each.
phased_rounds <- function(units, shared, cores, verbose, pass, from, checks) {
  t0 <- Sys.time()
  round <- from
  for (last in c(checks, Inf)) {
    if (round > last) next
    ug <- vapply(units, `[[`, integer(1), "g")
    groups <- split(seq_along(units), factor(ug, unique(ug)))
    live <- vapply(groups, function(i) any(!vapply(units[i], function(u) isTRUE(u$done),
                                                   logical(1))), logical(1))
    groups <- groups[live]
    if (length(groups)) {
      shared$round <- round
      shared$last <- last
      items <- lapply(groups, function(i) units[i])
      weight <- vapply(items, function(us) us[[1L]]$g * sum(!vapply(us, function(u)
        isTRUE(u$done), logical(1))), numeric(1))
      done <- pool_map(unname(items), "race_rounds", shared, cores = cores,
                       verbose = verbose, weight = weight, label = "corvane-race",
                       message = race_message(t0, pass, round, last),
                       held = shared$held)
      for (j in seq_along(groups)) units[groups[[j]]] <- done[[j]]
    }
    round <- last + 1
    units <- limit_above_best(units, shared)
  }
  units
}

# shared with what the rounds of one call read: `keep` and the first burst.
race_settings <- function(shared, keep) {
  shared$keep <- keep
  shared$burst <- search_burst(shared)
  shared
}

# Whether the rounds go to a batch scheduler (see run_rounds): the plan in
# force is future.batchtools' and the call set no cores of its own.
batch_plan <- function(cores) is.null(cores) && plan_kind() == "batch"

# Rounds shared$round to shared$last of the race of the units of one g (run
# in the pool), or until none of them is running.
race_rounds <- function(units, shared) {
  round <- shared$round
  repeat {
    if (all(vapply(units, function(u) isTRUE(u$done), logical(1)))) break
    shared$round <- round
    units <- race_round(units, shared)
    if (round >= shared$last) break
    round <- round + 1L
  }
  units
}

# The iterations of the first burst: short's first number, else `burst`,
# else 10 from 500 profiles up and 0 (every start to the end) below.
search_burst <- function(shared) {
  ctl <- shared$ctl
  if (!is.null(ctl$short)) ctl$short[1L]
  else ctl$burst %||% (if (nrow(shared$y) >= tuning$burst_from) tuning$burst else 0L)
}

# Round shared$round of the race of the units of one g (run in the pool):
# every unit still running advances by its budget, then the drop rule runs;
# each unit's seconds add up its rounds.
race_round <- function(units, shared) {
  round <- shared$round
  live <- which(vapply(units, function(u) !isTRUE(u$done), logical(1)))
  if (!length(live)) return(units)
  units <- set_budgets(units, live, round, shared)
  for (i in live) {
    t1 <- Sys.time()
    units[[i]] <- shed_posteriors(units[[i]])
    u <- advance_unit(units[[i]], shared)
    u$seconds <- (u$seconds %||% 0) + as.numeric(difftime(Sys.time(), t1, units = "secs"))
    units[[i]] <- u
  }
  end_round(units, round, shared)
}

# The long runs above the best g. After a round, every g has the criterion
# value its best start has reached so far (reach_bounds) and the best one it
# might still reach. A g above the g of the best reached value (the
# smallest g among equal ones) that cannot come within `reach` of that
# value keeps only its leading start, which then runs alone to convergence:
# whichever of its starts won, the criterion would not choose it. The
# others are parked, and go on should the finished fits show otherwise
# (resume_parked). The g at and below the best one keep the full search,
# since the per-g optima there are what the choice and the fits a user
# reads are made of; so does every g that can still come within `reach`.
# The rule needs every g's bounds at once, so it runs between rounds in
# this process, from values that do not depend on where the rounds ran.
# Off with reach = Inf, or one g.
limit_above_best <- function(units, shared, reach = shared$ctl$reach,
                             gain = tuning$gap_factor) {
  far <- beyond_reach(units, shared, reach, gain)
  if (!length(far)) return(units)
  ug <- vapply(units, `[[`, integer(1), "g")
  for (gg in far) {
    idx <- which(ug == gg)
    ok <- idx[vapply(units[idx], function(u) unit_in_race(u) && isTRUE(u$fit$ok),
                     logical(1))]
    if (length(ok) < 2L) next
    last <- vapply(units[ok], function(u) u$fit$lk[length(u$fit$lk)], numeric(1))
    lead <- ok[which.max(last)]
    for (i in setdiff(ok, lead))
      if (!isTRUE(units[[i]]$done)) units[[i]] <- park_unit(units[[i]])
  }
  units
}

# A start set aside by the limit above the best g: out of the race like a
# dropped one, but with its history and parameters, so that it can go on
# (resume_parked); nothing of size n is kept.
park_unit <- function(u) {
  u$dropped <- TRUE
  u$parked <- TRUE
  u$done <- TRUE
  u$fit <- c(list(ok = TRUE, lk = u$fit$lk, loglik = u$fit$loglik,
                  iterations = u$fit$iterations), fit_params(u$fit))
  u
}

# The bounds of limit_above_best are estimates taken while the starts run;
# once every start has finished they are the fits themselves. A g whose
# starts were set aside and that is now at or below the best g, or within
# reach of it, gets them back: they go on from where they stopped, racing
# the fits already there under the same rounds, until no such g is left.
# So the full search holds at and below the g finally chosen by the
# criterion of this model, and wherever the choice is close.
resume_parked <- function(units, shared, cores, verbose) {
  repeat {
    back <- parked_back(units, shared)
    if (!length(back)) return(units)
    for (i in back) {
      units[[i]]$dropped <- NULL
      units[[i]]$parked <- NULL
      units[[i]]$done <- FALSE
    }
    units <- run_rounds(units, shared, cores, verbose, keep = NULL,
                        pass = "resumed pass")
  }
}

# The parked units whose g the units' bounds no longer leave out of reach.
parked_back <- function(units, shared) {
  parked <- which(vapply(units, function(u) isTRUE(u$parked), logical(1)))
  if (!length(parked)) return(integer(0))
  ug <- vapply(units, `[[`, integer(1), "g")
  parked[!(ug[parked] %in% beyond_reach(units, shared))]
}

# The g (of the units' g) above the g of the best reached criterion value
# whose best value within reach is worse than it by more than `reach`.
beyond_reach <- function(units, shared, reach = shared$ctl$reach,
                         gain = tuning$gap_factor) {
  if (is.null(reach) || !(reach < Inf)) return(integer(0))
  ug <- vapply(units, `[[`, integer(1), "g")
  gs <- sort(unique(ug))
  if (length(gs) < 2L) return(integer(0))
  b <- vapply(gs, function(gg) reach_bounds(units[ug == gg], shared, gain), numeric(2))
  if (all(is.na(b[1L, ]))) return(integer(0))
  top <- which.min(b[1L, ])
  gs[gs > gs[top] & !is.na(b[2L, ]) & b[2L, ] > b[1L, top] + reach]
}

# The criterion values (smaller is better) of one g's units: c(reached,
# within). `reached` is the best value of a start still in the race whose
# fit is not degenerate; its log-likelihood only grows, so the g's fit ends
# at least as good. `within` is the best value a start might still reach:
# the largest of the finished starts' log-likelihoods and, for each start
# still running, its last log-likelihood plus `gain` times the remaining
# gain the limit rule estimates (limit_gap), at the penalty of the g's
# parameter count; -Inf while a running start's gain cannot be estimated.
# ICL adds to BIC a non-negative term that the posteriors decide, so BIC's
# value within reach bounds ICL's too. NA for a g with no fit in the race.
reach_bounds <- function(us, shared, gain = tuning$gap_factor) {
  crit <- shared$ctl$criterion %||% "BIC"
  ok <- vapply(us, function(u) unit_in_race(u) && isTRUE(u$fit$ok) &&
                 !is.null(u$fit$bic), logical(1))
  if (!any(ok)) return(c(NA_real_, NA_real_))
  us <- us[ok]
  tol <- shared$ctl$degenerate %||% control_default("degenerate")
  value <- vapply(us, function(u) {
    f <- u$fit
    if (collapsed_ratio(fit_ratio(f, shared$des, shared$vy, tol), tol)) return(NA_real_)
    if (identical(crit, "ICL"))
      return(if (is.null(f$z)) NA_real_ else icl(f$bic, f$z, f$classification))
    if (identical(crit, "AIC")) f$aic else f$bic
  }, numeric(1))
  top <- vapply(us, function(u) {
    if (isTRUE(u$done)) return(u$fit$loglik)
    lk <- u$fit$lk
    max(u$fit$loglik, lk[length(lk)] + gain * limit_gap(lk))
  }, numeric(1))
  f <- us[[1L]]$fit
  pen <- (if (identical(crit, "AIC")) f$aic else f$bic) + 2 * f$loglik
  reached <- if (all(is.na(value))) NA_real_ else min(value, na.rm = TRUE)
  c(reached, -2 * max(top) + pen)
}

# The rounds from `from` on, each one pass of the pool over the units still
# running, of every g: one item per unit, weighted by its g times its
# budget (a unit's iteration costs about g times as much as one of g = 1).
# After each pass the drop rule runs within each g that ran, and after the
# rounds `checks` the limit across g.
pooled_rounds <- function(units, shared, cores, verbose, pass, from = 1L, checks = NULL) {
  round <- from
  t0 <- Sys.time()
  repeat {
    live <- which(vapply(units, function(u) !isTRUE(u$done), logical(1)))
    if (!length(live)) break
    units <- set_budgets(units, live, round, shared)
    units[live] <- lapply(units[live], shed_posteriors)
    shared$round <- round
    ug <- vapply(units, `[[`, integer(1), "g")
    weight <- ug[live] * vapply(units[live], function(u) as.double(u$budget), numeric(1))
    done <- pool_map(units[live], "advance_unit", shared, cores = cores,
                     verbose = verbose, weight = weight, label = "corvane-start",
                     message = unit_message(t0, pass, round), held = shared$held)
    secs <- attr(done, "seconds")
    for (j in seq_along(live)) {
      done[[j]]$seconds <- (units[[live[j]]]$seconds %||% 0) + secs[j]
      units[[live[j]]] <- done[[j]]
    }
    ran <- which(ug %in% ug[live])
    units[ran] <- end_round(units[ran], round, shared)
    if (round %in% checks) units <- limit_above_best(units, shared)
    round <- round + 1L
  }
  units
}

# The iterations each running unit may use in this round: all it has left
# when it is alone in its g (or there are no bursts), else the burst
# doubled each round, plain EM in the first two rounds.
set_budgets <- function(units, live, round, shared) {
  ug <- vapply(units, `[[`, integer(1), "g")
  in_race <- vapply(units, unit_in_race, logical(1))
  burst <- shared$burst
  for (i in live) {
    u <- units[[i]]
    used <- if (is.null(u$fit)) 0L else u$fit$iterations
    rest <- shared$ctl$itmax - used
    alone <- burst == 0L || sum(ug == u$g & in_race) <= 1L
    units[[i]]$budget <- if (alone) rest else min(rest, burst * 2L^(round - 1L))
    units[[i]]$plain <- !alone && round <= tuning$plain_rounds
  }
  units
}

# The drop rule after a round, with the margin of that round and ties from
# the third round on.
end_round <- function(units, round, shared)
  drop_rule(units, if (round == 1L) shared$keep, n = nrow(shared$y),
            margin = tuning$margins[min(round, length(tuning$margins))],
            tie = round >= tuning$tie_round)

# A unit still in the race for its g: not dropped, and not failed.
unit_in_race <- function(u) !isTRUE(u$dropped) && (is.null(u$fit) || isTRUE(u$fit$ok))

# One round of one unit (run in the pool): from its partition (first
# round), its given parameters, or where its last round ended, at most
# u$budget iterations, plain EM for a burst and else the chosen method. The
# fit's iterations and history count every round. A unit is done when its
# run met the stopping rule, used itmax iterations in all, or failed.
advance_unit <- function(u, shared) {
  y <- shared$y; des <- shared$des; ctl <- shared$ctl
  if (!is.null(u$fit)) st <- fit_params(u$fit)
  else if (!is.null(u$given)) st <- u$given
  else {
    ys <- ctl$yscale %||% 1
    st <- start_from_partition(y, des, u$part, u$g, shared$floor_var, ys)
    if (u$g == 1L && identical(ctl$method, "squarem"))
      st <- moment_start(y, des, u$part, u$g, st, shared$floor_var, ys)
    u$part <- NULL
    if (any(!is.finite(unlist(st)))) {
      u$fit <- list(ok = FALSE, info = NA_integer_,
                    reason = "the starting values were not finite")
      u$done <- TRUE
      return(u)
    }
  }
  c2 <- ctl
  c2$itmax <- u$budget
  # SQUAREM needs a few iterations around its extrapolation; a shorter
  # round is plain EM.
  method <- if (isTRUE(u$plain) || u$budget < tuning$squarem_min) "em" else ctl$method
  r <- fit_engine(y, des, u$g, c2, st, method)
  if (isTRUE(r$ok) && !is.null(u$fit)) {
    r$iterations <- u$fit$iterations + r$iterations
    r$lk <- c(u$fit$lk, r$lk)
  }
  u$fit <- r
  u$done <- !isTRUE(r$ok) || isTRUE(r$converged) || r$iterations >= ctl$itmax
  if (!posteriors_read(u, shared)) u$fit$z <- NULL
  u
}

# Whether anything reads a unit's posteriors (n by g) after its round: the
# table, when it is done; the tie rule among the running units
# (drop_ties), from round tie_round on; the bounds on ICL across g
# (reach_bounds). A running unit before the tie rounds under another
# criterion goes on from its parameters alone, so that the race holds the
# posteriors of only the starts whose posteriors it compares.
posteriors_read <- function(u, shared) {
  isTRUE(u$done) || is.null(shared$round) || shared$round >= tuning$tie_round ||
    identical(shared$ctl$criterion %||% "BIC", "ICL")
}

# A running unit about to go on without its posteriors (n by g) from the
# round before: the next round starts from its parameters (fit_params) and
# gives posteriors of its own, and nothing reads the old ones in between,
# so they can be freed before the new ones are made rather than after.
shed_posteriors <- function(u) {
  if (!isTRUE(u$done) && !is.null(u$fit)) u$fit$z <- NULL
  u
}

# The parameters a fit ended with, as a start for the next round.
fit_params <- function(r) r[c("pro", "beta", "sigma", "D", "theta")]

# After a round: within each g, a unit that is still running is dropped
# when it is more than `margin` per profile below the best log-likelihood
# any unit of that g has reached so far, and even twice its estimated
# remaining gain would leave it below that best. Both are in log-likelihood
# units, which rescaling y shifts alike for all units, per profile so that
# the margin does not grow with n. The estimated gain assumes a geometric
# tail, and EM leaving a plateau (a component splitting late) is not one:
# its increments grow again after a slow phase. After the first burst,
# where such a start may not yet show it, the margin is 0.1 per profile,
# then 0.05, 0.02 and 0.01 after the next three rounds, and none later (on
# sim3 at g = 4 the winner is 0.027 per profile behind after 60 iterations
# and leads after 140). With
# `keep` (after the first round), at most keep[2] units per g stay, those
# with the largest log-likelihood.
drop_rule <- function(units, keep = NULL, n = 1, margin = tuning$margins[1L],
                      tie = FALSE, gap = tuning$gap_factor) {
  ug <- vapply(units, `[[`, integer(1), "g")
  for (gg in unique(ug)) {
    idx <- which(ug == gg)
    ok <- idx[vapply(units[idx], function(u) unit_in_race(u) && isTRUE(u$fit$ok),
                     logical(1))]
    if (length(ok) < 2L) next
    last <- vapply(units[ok], function(u) u$fit$lk[length(u$fit$lk)], numeric(1))
    best <- max(last)
    for (j in seq_along(ok)) {
      u <- units[[ok[j]]]
      if (isTRUE(u$done)) next
      if (best - last[j] > margin * n && last[j] + gap * limit_gap(u$fit$lk) < best)
        units[[ok[j]]] <- drop_unit(u)
    }
    if (tie) units <- drop_ties(units, ok)
    if (!is.null(keep)) {
      alive <- ok[vapply(units[ok], unit_in_race, logical(1))]
      ll <- vapply(units[alive], function(u) u$fit$lk[length(u$fit$lk)], numeric(1))
      for (i in alive[order(-ll)][-seq_len(min(keep[2L], length(alive)))])
        units[[i]] <- drop_unit(units[[i]])
    }
  }
  units
}

# Among the units idx of one g, a running unit whose posteriors are those of
# a unit with a larger log-likelihood, once the labels are matched, is
# dropped (same_posteriors): the parameters are a smooth function of the
# posteriors (the M-step), so the two are at nearly the same point and EM
# takes them to the same maximum. The classes alone would not do: two fits
# can share the partition and still differ in a component that is
# splitting.
drop_ties <- function(units, idx) {
  alive <- idx[vapply(units[idx], function(u) unit_in_race(u) && !is.null(u$fit$z),
                      logical(1))]
  if (length(alive) < 2L) return(units)
  ll <- vapply(units[alive], function(u) u$fit$lk[length(u$fit$lk)], numeric(1))
  alive <- alive[order(-ll)]
  for (j in seq_along(alive)[-1L]) {
    uj <- units[[alive[j]]]
    if (isTRUE(uj$done)) next
    for (i in seq_len(j - 1L)) {
      ui <- units[[alive[i]]]
      if (!unit_in_race(ui)) next
      if (same_posteriors(ui$fit, uj$fit)) {
        units[[alive[j]]] <- drop_unit(uj)
        break
      }
    }
  }
  units
}

# Whether two fits of one g have nearly the same posteriors: with the
# components of b matched to those of a by the classes they share most, in
# every component k the posterior mass on which they differ,
# sum_i |z_ik(a) - z_ik(b)|, is at most tol times the larger of the two
# fits' masses sum_i z_ik. Component k's parameters are means weighted by
# z_ik / sum_i z_ik, so their difference is bounded by that share alone:
# the test means the same at every n. (A bound on every entry does not:
# among more profiles, the largest difference is larger for the same fits.)
# Scaling by the component's own mass keeps a small component that is
# placed differently from passing as a tie.
same_posteriors <- function(a, b, tol = tuning$tie_tol) {
  g <- ncol(a$z)
  tab <- table(factor(a$classification, seq_len(g)), factor(b$classification, seq_len(g)))
  perm <- max.col(t(tab), "first")
  if (anyDuplicated(perm)) return(FALSE)
  # Column by column, so that the differences are one column at a time.
  for (k in seq_len(g)) {
    j <- match(k, perm)
    if (sum(abs(a$z[, k] - b$z[, j])) > tol * max(sum(a$z[, k]), sum(b$z[, j])))
      return(FALSE)
  }
  TRUE
}

# A dropped unit keeps its log-likelihood history, not its posteriors (a
# parked one, park_unit, keeps its parameters as well).
drop_unit <- function(u) {
  u$dropped <- TRUE
  u$done <- TRUE
  u$fit <- list(ok = TRUE, lk = u$fit$lk, loglik = u$fit$loglik,
                iterations = u$fit$iterations)
  u
}

# The table over g from the units: per g its starts (units, failed ones
# included), failures with their reasons, and the fit of the best unit that
# ran to the end, with its criteria. A fit whose covariance collapsed
# (variance_ratio below degenerate_tol of the data's variance, computed once
# from shared$y) is degenerate: the best start that is not takes its place,
# and the fit keeps, as `replaced`, the ratio of the degenerate best it
# displaced. When every start of a g that ran to the end is degenerate, the
# best of them is its fit, flagged in the column `degenerate`.
tabulate_range <- function(units, g, shared) {
  ug <- vapply(units, `[[`, integer(1), "g")
  tab <- data.frame(g = g, loglik = NA_real_, df = NA_integer_, BIC = NA_real_,
                    AIC = NA_real_, ICL = NA_real_, iterations = NA_integer_,
                    converged = NA, starts = NA_integer_, failed = NA_integer_,
                    degenerate = NA)
  models <- vector("list", length(g))
  names(models) <- as.character(g)
  notes <- character(0)
  secs <- numeric(length(g))
  vy <- shared$vy
  dtol <- shared$ctl$degenerate
  for (a in seq_along(g)) {
    us <- units[ug == g[a]]
    secs[a] <- sum(vapply(us, function(u) u$seconds %||% 0, numeric(1)))
    ok <- vapply(us, function(u) isTRUE(u$fit$ok), logical(1))
    tab$starts[a] <- length(us)
    tab$failed[a] <- sum(!ok)
    if (any(!ok)) {
      why <- table(vapply(us[!ok], function(u) u$fit$reason, character(1)))
      notes <- c(notes, sprintf("g = %d: %d of %d starts failed (%s)%s", g[a],
                                sum(!ok), length(us),
                                paste(sprintf("%d: %s", as.integer(why), names(why)),
                                      collapse = "; "),
                                if (!any(ok) && unbounded_model(shared$des, shared$ctl))
                                  unbounded_words(g[a]) else ""))
    }
    fin <- us[ok & !vapply(us, function(u) isTRUE(u$dropped), logical(1))]
    if (!length(fin)) next
    ratio <- vapply(fin, function(u) fit_ratio(u$fit, shared$des, vy, dtol), numeric(1))
    ll <- vapply(fin, function(u) u$fit$loglik, numeric(1))
    top <- best_start(ll)
    keep <- !collapsed_ratio(ratio, dtol)
    pick <- if (any(keep)) which(keep)[best_start(ll[keep])] else top
    u <- fin[[pick]]
    best <- u$fit
    best$seed <- u$seed
    best$start <- u$s
    best$start_kind <- u$kind
    best$icl <- icl(best$bic, best$z, best$classification)
    best$variance_ratio <- ratio[pick]
    if (pick != top) best$replaced <- ratio[top]
    models[[a]] <- best
    tab[a, c("loglik", "BIC", "AIC", "ICL")] <-
      c(best$loglik, best$bic, best$aic, best$icl)
    tab$df[a] <- best$df
    tab$iterations[a] <- best$iterations
    tab$converged[a] <- best$converged
    tab$degenerate[a] <- collapsed_ratio(ratio[pick], dtol)
  }
  list(table = tab, models = models, failures = notes, seconds = secs)
}

# A model whose likelihood has no upper bound for g > 1: with error
# variances of its own per component, a component can hold a single profile
# and fit it exactly, through its mean alone (x of rank m) or its mean and
# the profile's own effect (x and u together of rank m), and its error
# variances then shrink to 0 while the log-likelihood grows without bound.
# EM from any start can take that path, and a g where every start did has
# this as its reason.
unbounded_model <- function(des, ctl) {
  if (isTRUE(ctl$equal == 1L)) return(FALSE)
  span <- if (isTRUE(ctl$ncov == 0L)) des$x else cbind(des$x, des$u)
  qr(span)$rank >= nrow(des$x)
}

unbounded_words <- function(g)
  sprintf(paste0("; at g = %d no start survived: with error variances per component and ",
                 "a model that fits any single profile exactly, a component can take one ",
                 "profile, whose error variances then shrink to 0 while the likelihood grows ",
                 "without bound (it has no maximum), the path EM takes from small classes; ",
                 "pool the error variances (variance = \"equal\"), use fewer error groups ",
                 "or a smaller mean design, or fit fewer components"), g)

# Of the log-likelihoods ll of finished starts, the first (k-means and
# random starts come before those from the neighbours) at the largest to
# within rounding, so that a tie between starts reaching the same optimum
# does not turn on the last digits.
best_start <- function(ll)
  which(ll >= max(ll) - tuning$best_tie * max(1, abs(max(ll))))[1L]

# The progress text of a unit's round: its g, start, the call (`pass`),
# the round and its time, and the time since t0 (when the call began).
unit_message <- function(t0, pass, round) {
  force(t0)
  force(pass)
  force(round)
  detached(function(u, seconds) {
    sprintf("g = %d, start %s, %s, round %d: %.2f s (%.1f s since the search began)",
            u$g, if (is.na(u$s)) "-" else as.character(u$s), pass, round, seconds,
            as.numeric(difftime(Sys.time(), t0, units = "secs")))
  })
}

# The progress text of the first phase of one g's race (first_phase): its
# g, its time and the time since t0.
first_message <- function(t0, last) {
  force(t0)
  force(last)
  detached(function(item, seconds) {
    sprintf("g = %d, first pass, partitions and rounds 1-%d: %.2f s (%.1f s since the search began)",
            item$g, last, seconds, as.numeric(difftime(Sys.time(), t0, units = "secs")))
  })
}

# The progress text of one round of one g's race in a call of run_rounds:
# its g, the call, the round, the starts that ran, its time and the time
# since t0 (when the call began).
race_message <- function(t0, pass, round, last = round) {
  force(t0)
  force(pass)
  force(round)
  force(last)
  rounds <- if (last == round) sprintf("round %d", round)
            else if (is.finite(last)) sprintf("rounds %d-%d", round, last)
            else sprintf("rounds %d on", round)
  detached(function(units, seconds) {
    ran <- sum(!vapply(units, function(u) isTRUE(u$done), logical(1)))
    sprintf("g = %d, %s, %s: %d start%s, %.2f s (%.1f s since the search began)",
            units[[1L]]$g, pass, rounds, ran, if (ran == 1L) "" else "s", seconds,
            as.numeric(difftime(Sys.time(), t0, units = "secs")))
  })
}
