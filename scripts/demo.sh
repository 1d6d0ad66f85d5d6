#!/usr/bin/env bash
# Set-up, build, then the main job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TESSARY_BUILD_DIR:-$here/build}"
bash "$here/scripts/build.sh"
tessary="$build_dir/tessary"
"$tessary" --help
"$tessary" -V
