#!/usr/bin/env bash
# Per-user install: scripts/install.sh [<checkout>/src/<program>]
# Builds the checkout and copies programs, stripped, into "$TESSARY_INSTALL_ROOT/bin" (default ~/.local/bin):
# src/tessary (or no argument) → tessary and its MCP server tessary-mcp beside it; src/mcp →
# tessary-mcp alone.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
programs=(tessary tessary-mcp)
if [ $# -ge 1 ]; then
  case "$(basename -- "$1")" in
    mcp | tessary-mcp) programs=(tessary-mcp) ;;
    tessary) ;;
    *) programs=("$(basename -- "$1")") ;;
  esac
fi
root="${TESSARY_INSTALL_ROOT:-$HOME/.local}"
build_dir="${TESSARY_BUILD_DIR:-$here/build}"
# A relative folder is taken from the caller's working folder, made absolute: the programs run
# from elsewhere and never search a relative folder on PATH.
case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
export TESSARY_BUILD_DIR="$build_dir"
bash "$here/scripts/build.sh"
mkdir -p -- "$root/bin"
# Installed stripped (a tenth of the size); the build tree's copies keep their debugging symbols.
for program in "${programs[@]}"; do
  install -s -m 0755 -- "$build_dir/$program" "$root/bin/$program"
  echo "installed $root/bin/$program (debugging symbols: $build_dir/$program)"
done
