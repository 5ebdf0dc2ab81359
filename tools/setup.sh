#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the tests and the R
# package need and this machine lacks. Needs root (or sudo) only when
# something is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config binutils
  libgtest-dev
  libblas-dev liblapack-dev libopenblas-dev
  clang libclang-rt-14-dev
  r-base-core r-base-dev r-cran-lme4 r-cran-kohonen r-cran-testthat
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
