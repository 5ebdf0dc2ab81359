# Every status code of the compiled routine, as the installed corvane.h names
# them in enum corvane_status, must have words of its own in status_message():
# a code that only reaches the generic fallback would reach the user as a
# bare number.

header_codes <- function() {
  hdr <- system.file("include", "corvane.h", package = "corvane")
  if (!nzchar(hdr)) return(NULL)
  txt <- readLines(hdr, warn = FALSE)
  hit <- regmatches(txt, regexec("^\\s*(CORVANE_[A-Z_]+)\\s*=\\s*(-?[0-9]+)\\s*,?", txt))
  hit <- hit[lengths(hit) == 3L]
  stats::setNames(as.integer(vapply(hit, `[`, "", 3L)), vapply(hit, `[`, "", 2L))
}

test_that("every status code of corvane.h has words in status_message()", {
  codes <- header_codes()
  skip_if(is.null(codes), "corvane.h is not installed with the package")
  # The parse found the enum, from its first entry to its last.
  expect_true(all(c("CORVANE_OK", "CORVANE_COND_SMALL", "CORVANE_NO_MEMORY",
                    "CORVANE_BAD_N", "CORVANE_BAD_PRO") %in% names(codes)))
  expect_equal(anyDuplicated(codes), 0L)
  # Success needs no words, and CORVANE_BAD_ARG is the base of the argument
  # codes -(100 + i), never a status itself. A positive info (a leading
  # minor of that order not positive definite) has no name in the enum.
  failures <- c(codes[!names(codes) %in% c("CORVANE_OK", "CORVANE_BAD_ARG")],
                minor_1 = 1L, minor_7 = 7L)
  for (nm in names(failures)) {
    code <- failures[[nm]]
    msg <- corvane:::status_message(code)
    expect_true(is.character(msg) && length(msg) == 1L && nzchar(msg), info = nm)
    expect_false(identical(msg, sprintf("the routine failed with status %d", code)),
                 info = sprintf("%s = %d reaches the generic fallback", nm, code))
  }
})

test_that("the argument codes of corvane.h are the ones its comment documents", {
  codes <- header_codes()
  skip_if(is.null(codes), "corvane.h is not installed with the package")
  txt <- readLines(system.file("include", "corvane.h", package = "corvane"), warn = FALSE)
  comment <- txt[seq_len(grep("#ifndef CORVANE_H", txt, fixed = TRUE)[1L])]
  documented <- sort(unique(as.integer(unlist(
    regmatches(comment, gregexpr("(?<![0-9eE.])-1[0-9]{2}\\b", comment, perl = TRUE))))))
  named <- sort(unname(codes[grepl("^CORVANE_BAD_", names(codes)) &
                             names(codes) != "CORVANE_BAD_ARG"]))
  expect_equal(named, documented)
})

# The two codes only the engine's C surface returns say what corvane.h says
# of them, not merely something.
test_that("the engine's own status codes have the header's meaning", {
  cases <- list(
    list(code = -5L, msg = "^the engine's closing phase was called before any iteration$"),
    list(code = -6L, msg = "^the engine refused the call$")
  )
  for (cs in cases) expect_match(corvane:::status_message(cs$code), cs$msg, info = cs$code)
  # A closing phase with no iteration before it reports -5, and its words.
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, NULL)
  eng <- corvane:::engine_new(sim3$y, des, 2L, list(ncov = 1L, cflag = 1L))
  on.exit(corvane:::engine_free(eng), add = TRUE)
  st <- corvane:::engine_close(eng, c(0.5, 0.5), 0)$status
  expect_identical(st, -5L)
})
