#!/usr/bin/env bash
# Set-up, build, then the main job: index the bundled demo repository (Python + TypeScript) with
# the real producers and ask it a few questions.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TESSARY_BUILD_DIR:-$here/build}"
# A relative folder is taken from the caller's working folder, made absolute: the programs run
# from elsewhere and never search a relative folder on PATH.
case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
export TESSARY_BUILD_DIR="$build_dir"
# The demo runs the two programs and the Python producer's symbol pass, nothing else: the tests
# and benchmarks are left for scripts/test.sh.
TESSARY_TARGETS="tessary tessary-mcp pyloom_symbols" bash "$here/scripts/build.sh"
tessary="$build_dir/tessary"
"$tessary" -V

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
repo="$work/shop"
cp -R -- "$here/demo/shop" "$repo"
git -C "$repo" init -q -b main
git -C "$repo" add -A
git -C "$repo" -c user.name=demo -c user.email=demo@example.invalid commit -q -m "demo shop"

# The producers: our pyloom-index adapter with its symbol pass (both in <build>/platform) and the
# pinned npm scip-python / scip-typescript.
export PATH="$build_dir/platform:$here/node_modules/.bin:$PATH"

show() {
  echo "\$ tessary $*"
  "$tessary" "$@"
  echo
}
show build --repo "$repo"
show scip_refs Inventory.add --repo "$repo"
show scip_refs restock --callers --repo "$repo"
show scip_refs Cart.add --closure --repo "$repo"
show freshness --repo "$repo"
show graph_db build --repo "$repo"
show graph_query flows --repo "$repo"
show graph_query communities --repo "$repo"
show graph_query impact_radius --repo "$repo" --files py/inventory.py
