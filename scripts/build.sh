#!/usr/bin/env bash
# Installs what is missing, then configures and builds with every core. With TESSARY_TARGETS
# (names separated by spaces) only those targets and what they need are built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TESSARY_BUILD_DIR:-$here/build}"
# A relative folder is taken from the caller's working folder, made absolute: the programs run
# from elsewhere and never search a relative folder on PATH.
case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
export TESSARY_BUILD_DIR="$build_dir"
bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
targets=()
if [ -n "${TESSARY_TARGETS:-}" ]; then
  for t in $TESSARY_TARGETS; do targets+=(--target "$t"); done
fi
cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}"
