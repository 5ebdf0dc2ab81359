# The data sets on which the search over (g, start) is measured, shared by
# search_reference.R (which finds the best optimum per g by brute force) and
# check_search.R (which runs the package's own search against it). Each set
# is a list with:
#   name, note   identifier and a line saying how it is made
#   y            one row per profile (NULL for sets given in long format)
#   long         for long data: list(formula, data) as corvane() takes them
#   ywide        the profiles as a matrix in every case (k-means needs them)
#   times, x     design points and fixed-effects design (NULL = default)
#   g            the range of g searched
#   seed         the seed the package's search is run with by default
# Sourcing this file defines search_sets(), pick_sets() and the option
# readers opt() and flag() of both scripts.

# The value after --name on the command line (default when absent), and
# whether --name is there.
opt <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  i <- match(paste0("--", name), args)
  if (is.na(i) || i == length(args)) default else args[i + 1L]
}
flag <- function(name) paste0("--", name) %in% commandArgs(trailingOnly = TRUE)

# The sets named in `only` ("a,b": exact names or patterns; NULL for all),
# refusing an empty choice.
pick_sets <- function(sets, only) {
  if (!is.null(only)) {
    keys <- strsplit(only, ",")[[1]]
    keep <- names(sets) %in% keys |
      Reduce(`|`, lapply(keys, function(k) grepl(k, names(sets))), FALSE)
    sets <- sets[keep]
  }
  if (!length(sets)) stop("no data set selected", call. = FALSE)
  sets
}

search_sets <- function(data_dir = Sys.getenv("CORVANE_DATA",
                                              file.path("..", "shared", "data")),
                        weak_amplitude = 0.8) {
  sets <- list()
  add <- function(s) sets[[s$name]] <<- s

  # Simulated: n = 2000 (two seeds) and n = 20000 (one seed), m = 24,
  # g = 4, 6, 9, clear (amplitude 2) and weak separation. At the weak
  # amplitude k-means of the profiles recovers the clusters only partly
  # (ARI about 0.35-0.65 at g = 4, about 0.4 at g = 6 and 9).
  sim <- function(n, g, amplitude, seed) {
    s <- simulate_profiles(n = n, g = g, m = 24, amplitude = amplitude,
                           seed = seed)
    sep <- if (amplitude == 2) "clear" else "weak"
    nm <- sprintf("sim_n%d_g%d_%s_s%d", n, g, sep, seed)
    note <- sprintf("simulate_profiles(n = %d, g = %d, m = 24%s, seed = %d)",
                    n, g, if (amplitude == 2) "" else
                      sprintf(", amplitude = %s", format(amplitude)), seed)
    list(name = nm, note = note, y = s$y, ywide = s$y, times = s$times,
         x = NULL, g = if (n <= 2000) 1:9 else 2:9, seed = 1L,
         truth = s$cluster)
  }
  for (n in c(2000L, 20000L)) for (g in c(4L, 6L, 9L))
    for (amp in c(2, weak_amplitude))
      for (seed in if (n == 2000L) c(1L, 2L) else 1L)
        add(sim(n, g, amp, seed))
  # The set today's search is known to end below the best optimum on.
  add(sim(2000L, 6L, 2, 3L))

  # The labelled yeast sets, read from data_dir (never copied here).
  rd <- function(f) {
    path <- file.path(data_dir, f)
    if (!file.exists(path)) return(NULL)
    d <- utils::read.csv(path)
    y <- as.matrix(d[, -(1:2)])
    rownames(y) <- d$gene
    list(y = y, truth = factor(d$phase),
         times = as.numeric(sub("^t", "", colnames(y))))
  }
  d <- rd("cho384_yeung_standardized.csv")
  if (!is.null(d))
    add(list(name = "cho384", note = "Cho 384 genes, rows standardised as shipped, default x",
             y = d$y, ywide = d$y, times = d$times, x = NULL, g = 2:9,
             seed = 1L, truth = d$truth))
  d <- rd("spellman_alpha800.csv")
  if (!is.null(d)) {
    ok <- rowSums(is.na(d$y)) == 0L
    y <- t(scale(t(d$y[ok, ])))
    add(list(name = "alpha", note = sprintf(paste(
      "Spellman alpha, %d complete of 800 genes, rows standardised,",
      "x = fourier_basis(times, period = 63, harmonics = 2)"), sum(ok)),
      y = y, ywide = y, times = d$times,
      x = fourier_basis(d$times, period = 63, harmonics = 2), g = 2:9,
      seed = 2024L, truth = d$truth[ok]))
  }
  d <- rd("spellman800_cdc28.csv")
  if (!is.null(d)) {
    ok <- rowSums(is.na(d$y)) == 0L
    y <- t(scale(t(d$y[ok, ])))
    add(list(name = "cdc28", note = sprintf(
      "Spellman CDC28, %d complete of 800 genes, rows standardised, default x",
      sum(ok)), y = y, ywide = y, times = d$times, x = NULL, g = 2:9,
      seed = 1L, truth = d$truth[ok]))
  }

  # nlme's BodyWeight in long format, as corvane() reads it; the wide matrix
  # (one row per rat, in the order of first appearance) for the k-means starts.
  bw <- as.data.frame(nlme::BodyWeight)
  ids <- unique(as.character(bw$Rat))
  tt <- sort(unique(bw$Time))
  yw <- matrix(NA_real_, length(ids), length(tt), dimnames = list(ids, tt))
  yw[cbind(match(as.character(bw$Rat), ids), match(bw$Time, tt))] <- bw$weight
  add(list(name = "BodyWeight", note = "corvane(weight ~ Time | Rat, data = nlme::BodyWeight), default x",
           y = NULL, long = list(formula = weight ~ Time | Rat, data = bw),
           ywide = yw, times = as.double(tt), x = NULL, g = 1:5, seed = 1L,
           truth = bw$Diet[match(ids, as.character(bw$Rat))]))
  sets
}
