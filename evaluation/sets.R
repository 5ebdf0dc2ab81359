# Labelled profile data for the evaluation scripts, and the helpers they
# share. Sourced by defaults_study.R and model_choice.R; nothing here fits
# anything. Every set is a list with y (one row per profile, one column per
# design point, NA for a missing cell), times, truth (a factor constant within
# each profile) and a description; the labels only score a clustering.

# Each row centred to mean 0 and scaled to standard deviation 1 over its
# observed cells (scale() skips the NA cells of each column of t(y)).
standardise_rows <- function(y) t(scale(t(y)))

# Long data (one row per measurement) to one row per subject, columns in
# increasing time. With complete = TRUE only the subjects measured at every
# time are kept; otherwise a time a subject lacks is an NA cell.
wide <- function(d, value, time, id, label, complete = TRUE) {
  d <- as.data.frame(d)
  if (!label_constant(d, id, label))
    stop(sprintf("label '%s' is not constant within '%s'", label, id), call. = FALSE)
  ids <- unique(as.character(d[[id]]))
  tt <- sort(unique(d[[time]]))
  y <- matrix(NA_real_, length(ids), length(tt), dimnames = list(ids, tt))
  y[cbind(match(as.character(d[[id]]), ids), match(d[[time]], tt))] <- d[[value]]
  lab <- d[[label]][match(ids, as.character(d[[id]]))]
  ok <- if (complete) rowSums(is.na(y)) == 0L else rep(TRUE, length(ids))
  list(y = y[ok, , drop = FALSE], times = as.double(tt),
       truth = droplevels(as.factor(lab[ok])))
}

# The label must be the same on every row of a subject: otherwise the set
# does not qualify (a subject would belong to two groups).
label_constant <- function(d, id, label) {
  all(tapply(as.character(d[[label]]), as.character(d[[id]]),
             function(l) length(unique(l)) == 1L))
}

# The trailing number of column names such as "cdc15_10", "elu30", "t0.5".
times_from_names <- function(nm) as.double(sub("^.*[^0-9.]", "", nm))

f3 <- function(a) ifelse(is.na(a), "NA", sprintf("%.3f", a))

md_table <- function(df) {
  head <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep(" --- |", ncol(df)), collapse = ""))
  rows <- apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(head, rule, rows)
}

shared_data_dir <- function() {
  d <- Sys.getenv("CORVANE_DATA", "/work/shared/data")
  if (dir.exists(d)) d else NULL
}

data_from <- function(name, package) {
  e <- new.env()
  utils::data(list = name, package = package, envir = e)
  e[[name]]
}

# The labelled sets of model_choice.R. Each entry records where it comes
# from (source), the label, the scale it is fitted on and the kind (real or
# simulated). A set whose package or file is absent is skipped, and its name
# and the reason are returned in attr(, "skipped").
model_choice_sets <- function() {
  sets <- list()
  skipped <- character(0)
  add <- function(name, s, source, label, scale, kind = "real")
    sets[[name]] <<- c(s, list(source = source, label = label, scale = scale, kind = kind))
  skip <- function(name, why) skipped[[name]] <<- why
  has <- function(pkg) requireNamespace(pkg, quietly = TRUE)

  # Yeast cell-cycle time courses (log ratios): rows centred and scaled, so
  # the clusters are of shape (phase of peak expression), not of level.
  dd <- shared_data_dir()
  shared_csv <- function(file) {
    if (is.null(dd) || !file.exists(file.path(dd, file))) return(NULL)
    d <- utils::read.csv(file.path(dd, file))
    list(y = as.matrix(d[, -(1:2)]), times = times_from_names(names(d)[-(1:2)]),
         truth = factor(d$phase), genes = d$gene)
  }
  cho <- shared_csv("cho384_yeung_standardized.csv")
  if (is.null(cho)) skip("cho384", "file cho384_yeung_standardized.csv not found") else
    add("cho384", cho[c("y", "times", "truth")],
        "shared data cho384_yeung_standardized.csv (Cho CDC28, 384-gene subset)",
        "phase (5)", "rows standardised (as shipped)")
  ky <- if (has("kohonen")) data_from("yeast", "kohonen") else NULL
  for (nm in c("alpha", "cdc28", "cdc15", "elu")) {
    file <- c(alpha = "spellman_alpha800.csv", cdc28 = "spellman800_cdc28.csv")[nm]
    s <- if (!is.na(file)) shared_csv(file) else NULL
    src <- sprintf("shared data %s", file)
    if (is.null(s) && !is.null(ky)) {
      y <- ky[[nm]]
      s <- list(y = y, times = times_from_names(colnames(y)), truth = ky$class)
      src <- sprintf("kohonen yeast$%s", nm)
    }
    if (is.null(s)) {
      skip(nm, "needs the R package kohonen (r-cran-kohonen)")
      next
    }
    s <- s[c("y", "times", "truth")]
    dimnames(s$y) <- NULL
    s$y <- standardise_rows(s$y)
    add(nm, s, src, "phase (5)", "rows standardised")
  }

  # Growth and response curves, on their raw scale. `complete = FALSE`
  # keeps subjects with gaps (dropouts), fitted on their observed cells.
  add("BodyWeight", wide(nlme::BodyWeight, "weight", "Time", "Rat", "Diet"),
      "nlme::BodyWeight (rats, weight over days)", "Diet (3)", "raw (g)")
  add("Orthodont", wide(nlme::Orthodont, "distance", "age", "Subject", "Sex"),
      "nlme::Orthodont (children, distance over age)", "Sex (2)", "raw (mm)")
  add("ChickWeight", wide(datasets::ChickWeight, "weight", "Time", "Chick", "Diet",
                          complete = FALSE),
      "datasets::ChickWeight (chicks, weight over days)", "Diet (4)", "raw (g)")
  add("Milk", wide(nlme::Milk, "protein", "Time", "Cow", "Diet", complete = FALSE),
      "nlme::Milk (cows, protein over weeks)", "Diet (3)", "raw (%)")
  # The pressures are nominal settings that vary a little between subjects:
  # the design point is the setting's index, placed at its mean pressure.
  dz <- as.data.frame(nlme::Dialyzer)
  dz$p <- ave(dz$pressure, dz$index)
  add("Dialyzer", wide(dz, "rate", "p", "Subject", "QB"),
      "nlme::Dialyzer (subjects, ultrafiltration rate over pressure)",
      "QB (2)", "raw (ml/hr)")
  oa <- as.data.frame(nlme::Oats)
  oa$plot <- paste(oa$Block, oa$Variety)
  add("Oats", wide(oa, "yield", "nitro", "plot", "Variety"),
      "nlme::Oats (plots, yield over nitrogen)", "Variety (3)", "raw (bushels/acre)")
  co <- as.data.frame(datasets::CO2)
  add("CO2", wide(co, "uptake", "conc", "Plant", "Type"),
      "datasets::CO2 (plants, uptake over concentration)", "Type (2)",
      "raw (umol/m^2 s)")
  add("Sitka", wide(MASS::Sitka, "size", "Time", "tree", "treat"),
      "MASS::Sitka (trees, log size over days)", "treat (2)", "raw (log size)")
  if (has("HSAUR3")) {
    bt <- data_from("BtheB", "HSAUR3")
    cols <- c("bdi.pre", "bdi.2m", "bdi.3m", "bdi.5m", "bdi.8m")
    add("BtheB", list(y = as.matrix(bt[, cols]), times = c(0, 2, 3, 5, 8),
                      truth = droplevels(bt$treatment)),
        "HSAUR3::BtheB (patients, depression score over months)", "treatment (2)",
        "raw (BDI)")
    ph <- data_from("phosphate", "HSAUR3")
    cols <- grep("^t", names(ph), value = TRUE)
    add("phosphate", list(y = as.matrix(ph[, cols]), times = times_from_names(cols),
                          truth = droplevels(ph$group)),
        "HSAUR3::phosphate (subjects, plasma phosphate over hours)", "group (2)",
        "raw (mg/dl)")
  } else {
    skip("BtheB", "needs the R package HSAUR3 (r-cran-hsaur3)")
    skip("phosphate", "needs the R package HSAUR3 (r-cran-hsaur3)")
  }
  if (has("geepack")) {
    dx <- data_from("dietox", "geepack")
    add("dietox", wide(dx, "Weight", "Time", "Pig", "Cu", complete = FALSE),
        "geepack::dietox (pigs, weight over weeks)", "Cu (3)", "raw (kg)")
  } else skip("dietox", "needs the R package geepack (r-cran-geepack)")
  if (has("carData")) {
    ok <- carData::OBrienKaiser
    cols <- grep("^(pre|post|fup)", names(ok), value = TRUE)
    add("OBrienKaiser", list(y = as.matrix(ok[, cols]), times = seq_along(cols),
                             truth = droplevels(ok$treatment)),
        "carData::OBrienKaiser (subjects, score over 3 phases x 5 hours)",
        "treatment (3)", "raw (score); design points 1..15")
  } else skip("OBrienKaiser", "needs the R package carData (r-cran-cardata)")
  if (has("mlmRev")) {
    ea <- data_from("Early", "mlmRev")
    add("Early", wide(ea, "cog", "age", "id", "trt", complete = FALSE),
        "mlmRev::Early (children, cognitive score over age)", "trt (2)",
        "raw (score)")
  } else skip("Early", "needs the R package mlmRev (r-cran-mlmrev)")

  # Simulations: two from the model (clear and weak separation), one from
  # smooth group means with iid noise and no random effect at all.
  s1 <- corvane::simulate_profiles(n = 200, g = 4, m = 12, seed = 101)
  add("sim_easy", list(y = s1$y, times = s1$times, truth = factor(s1$cluster)),
      "simulate_profiles(n = 200, g = 4, m = 12, seed = 101)", "cluster (4)",
      "as drawn", kind = "simulated")
  s2 <- corvane::simulate_profiles(n = 200, g = 4, m = 12, amplitude = 1, sd_b = 0.5,
                                   sd_c = 0.4, sd_e = 0.8, seed = 102)
  add("sim_weak", list(y = s2$y, times = s2$times, truth = factor(s2$cluster)),
      "simulate_profiles(n = 200, g = 4, m = 12, amplitude = 1, sd_b = 0.5, sd_c = 0.4, sd_e = 0.8, seed = 102)",
      "cluster (4)", "as drawn", kind = "simulated")
  add("sim_smooth", smooth_means_set(n = 300, m = 12, sd = 0.6, seed = 103),
      "4 smooth means (sine, cosine, line, parabola) + iid N(0, 0.6^2), n = 300, m = 12, seed 103",
      "cluster (4)", "as drawn", kind = "simulated")
  attr(sets, "skipped") <- skipped
  sets
}

# Four smooth group means over t = 0..m-1, each profile its group's mean plus
# independent noise: no profile or shared random effect, equal group sizes.
smooth_means_set <- function(n, m, sd, seed) {
  set.seed(seed)
  t <- seq(0, m - 1)
  r <- (t - (m - 1) / 2) / ((m - 1) / 2)
  mu <- rbind(sin(2 * pi * t / m), cos(2 * pi * t / m), r, 2 * r^2 - 1)
  cl <- rep(seq_len(4L), length.out = n)
  y <- mu[cl, , drop = FALSE] + matrix(stats::rnorm(n * m, sd = sd), n, m)
  list(y = y, times = as.double(t), truth = factor(cl))
}

# The value that follows --name among the script's arguments, or default.
script_option <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  i <- match(paste0("--", name), args)
  if (is.na(i) || i == length(args)) default else args[i + 1L]
}
