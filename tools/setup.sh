#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the tests and the R
# package need and this machine lacks. Needs root (or sudo) only when
# something is missing. Prints one line per action; the package manager's
# own output goes to a log file (out/setup.log, or $CORVANE_SETUP_LOG), which
# is named when a step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # the library, its unit tests, sanitizers and fuzzing
  g++ cmake make pkg-config binutils
  libgtest-dev
  libblas-dev liblapack-dev libopenblas-dev
  clang libclang-rt-14-dev
  # R and the packages the R package imports, suggests and is tested with
  r-base-core r-base-dev r-cran-testthat r-cran-lme4 r-cran-kohonen
  r-cran-future r-cran-future.apply r-cran-parallelly r-cran-progressr
  r-cran-squarem r-bioc-biobase r-bioc-summarizedexperiment r-cran-remotes
  r-cran-mclust r-cran-nlme r-cran-roxygen2
  # evaluation/model_choice.R: the labelled sets and the flexmix baseline
  r-cran-flexmix r-cran-hsaur3 r-cran-geepack r-cran-cardata r-cran-mlmrev
  # R CMD check --as-cran: the PDF manual (LaTeX, texi2dvi), the HTML
  # manual's validation and the size checks of the PDF manual and vignette
  texlive-latex-base texlive-latex-recommended texlive-fonts-recommended
  texinfo tidy qpdf ghostscript
)

log=${CORVANE_SETUP_LOG:-$root/out/setup.log}
mkdir -p "$(dirname "$log")"
: > "$log"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Runs one step with its output in the log; on failure names the log and
# shows its end.
step() {
  local what=$1
  shift
  echo "setup: $what"
  echo "=== $what: $*" >> "$log"
  if ! "$@" >> "$log" 2>&1; then
    echo "setup: FAILED: $what; the package manager's output is in $log, ending:" >&2
    tail -n 15 "$log" >&2
    exit 1
  fi
}

step "updating the package lists" $sudo apt-get update -q
step "installing ${#missing[@]} package(s): ${missing[*]}" \
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done (log: $log)"
