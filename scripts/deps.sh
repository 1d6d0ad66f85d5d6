#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine: the Debian packages
# that are missing, then the pinned npm packages (tree-sitter sources and the SCIP producers).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

pkgs=(build-essential cmake ninja-build git pkg-config nodejs npm
      libsqlite3-dev libprotobuf-dev protobuf-compiler nlohmann-json3-dev libtomlplusplus-dev
      libre2-dev libpcre2-dev libigraph-dev libboost-dev libssl-dev libfmt-dev
      libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev libicu-dev ripgrep python3
      strace)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # A tool that is already on PATH (for example a Node.js not from Debian) counts as present.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
      git) command -v git >/dev/null 2>&1 && continue ;;
      cmake) command -v cmake >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/package-lock.json" ]; then
  stamp="$here/node_modules/.deps-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/package-lock.json" "$stamp"; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$stamp"
  fi
fi
