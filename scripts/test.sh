#!/usr/bin/env bash
# Set-up, build, then every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TESSARY_BUILD_DIR:-$here/build}"
bash "$here/scripts/build.sh"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
