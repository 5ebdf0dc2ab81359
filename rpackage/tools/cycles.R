#!/usr/bin/env Rscript
# Lists the calls between the files of the package's R/ folder and fails
# when they form a cycle. A file depends on another when one of its
# functions names a function (or object) defined at the top level of the
# other. Usage: Rscript tools/cycles.R [R-folder] [--graph]
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) && !startsWith(args[1], "--")) args[1] else {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(dirname(normalizePath(f))), "R")
}
files <- list.files(dir, "\\.R$", full.names = TRUE)
defs <- list()
bodies <- list()
for (f in files) {
  ex <- parse(f, keep.source = FALSE)
  b <- basename(f)
  for (e in ex) {
    if (is.call(e) && (identical(e[[1]], as.name("<-")) || identical(e[[1]], as.name("="))) &&
        (is.name(e[[2]]) || is.character(e[[2]]))) {
      nm <- as.character(e[[2]])
      if (nm %in% names(defs) && defs[[nm]] != b)
        stop(sprintf("'%s' is defined in both %s and %s", nm, defs[[nm]], b))
      defs[[nm]] <- b
      bodies[[b]] <- c(bodies[[b]], all.names(e[[3]]))
    }
  }
}
owner <- unlist(defs)
edges <- list()
for (b in basename(files)) {
  used <- intersect(unique(bodies[[b]]), names(owner))
  to <- setdiff(unique(owner[used]), b)
  edges[[b]] <- sort(to)
}
if ("--graph" %in% args)
  for (b in names(edges)) cat(sprintf("%-20s -> %s\n", b, paste(edges[[b]], collapse = ", ")))
# Reachability by repeated expansion; a file that reaches itself is on a cycle.
reach <- edges
repeat {
  grown <- FALSE
  for (b in names(reach)) {
    nxt <- sort(unique(c(reach[[b]], unlist(reach[reach[[b]]]))))
    if (length(nxt) > length(reach[[b]])) { reach[[b]] <- nxt; grown <- TRUE }
  }
  if (!grown) break
}
oncycle <- names(reach)[vapply(names(reach), function(b) b %in% reach[[b]], logical(1))]
if (length(oncycle)) {
  for (b in oncycle)
    cat(sprintf("cycle: %s -> %s\n", b,
                paste(intersect(edges[[b]], oncycle), collapse = ", ")), file = stderr())
  quit(status = 1)
}
cat(sprintf("cycles: none among %d files\n", length(files)))
