#!/usr/bin/env bash
# Per-user install: scripts/install.sh [<checkout>/src/<program>]
# Builds the checkout and copies the program into "$TESSARY_INSTALL_ROOT/bin" (default ~/.local/bin).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="tessary"
if [ $# -ge 1 ]; then program="$(basename -- "$1")"; fi
root="${TESSARY_INSTALL_ROOT:-$HOME/.local}"
TESSARY_BUILD_DIR="${TESSARY_BUILD_DIR:-$here/build}" bash "$here/scripts/build.sh"
mkdir -p -- "$root/bin"
install -m 0755 -- "${TESSARY_BUILD_DIR:-$here/build}/$program" "$root/bin/$program"
echo "installed $root/bin/$program"
