#!/usr/bin/env bash
# Set-up, build, then every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TESSARY_BUILD_DIR:-$here/build}"
# A relative folder is taken from the caller's working folder, made absolute: the programs run
# from elsewhere and never search a relative folder on PATH.
case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
export TESSARY_BUILD_DIR="$build_dir"
bash "$here/scripts/build.sh"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
