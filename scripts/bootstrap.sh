#!/usr/bin/env bash
# Installs what a make target needs on Debian 12: the missing Debian packages of the named groups
# (scripts/packages.txt), then the npm packages. Idempotent and quick when nothing is missing.
# Usage: scripts/bootstrap.sh group...   The npm packages the program embeds come with every
# group; the "test" and "bench" groups add the npm test tools.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -gt 0 ] || { echo "usage: $0 group..." >&2; exit 2; }

# The oldest Node.js the npm tools accept: Debian 12's own is 18.
NODE_MAJOR_MIN=18

wanted=()
npm_mode=program
for group in "$@"; do
  line=$(grep -E "^${group}:" scripts/packages.txt || true)
  [ -n "$line" ] || { echo "bootstrap: unknown package group '$group'" >&2; exit 2; }
  read -r -a pkgs <<< "${line#*:}"
  wanted+=("${pkgs[@]}")
  case "$group" in test | bench) npm_mode=tools ;; esac
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
# A Node.js from elsewhere counts as present; its version is checked below either way.
if command -v node > /dev/null && command -v npm > /dev/null; then
  kept=()
  for pkg in "${missing[@]}"; do
    case "$pkg" in nodejs | npm) ;; *) kept+=("$pkg") ;; esac
  done
  missing=("${kept[@]}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo > /dev/null || {
      echo "bootstrap: these Debian packages are missing and installing them needs root: run this as root, or install sudo and give yourself the right to use it" >&2
      exit 1
    }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

node_version=$(node --version 2> /dev/null || echo none)
node_major=${node_version#v}
node_major=${node_major%%.*}
if ! [[ $node_major =~ ^[0-9]+$ ]] || [ "$node_major" -lt "$NODE_MAJOR_MIN" ]; then
  echo "bootstrap: Node.js $node_version ($(command -v node || echo 'not on PATH')) is too old: the npm packages need Node.js $NODE_MAJOR_MIN or newer (Debian 12's nodejs package is). Remove the older one from PATH or install a newer one." >&2
  exit 1
fi

# npm ci when the lock file changed since the last install, or when the test tools are wanted
# and only the program's packages are there. The stamp holds the lock file's hash and what was
# installed.
stamp=node_modules/.harlume-lock
lock=$(sha256sum package-lock.json | cut -d' ' -f1)
have=$(cat "$stamp" 2> /dev/null || true)
if [ "$have" != "$lock tools" ] && { [ "$npm_mode" = tools ] || [ "$have" != "$lock program" ]; }; then
  if [ "$npm_mode" = tools ]; then
    echo "bootstrap: npm ci"
    npm ci --no-audit --no-fund
  else
    echo "bootstrap: npm ci --omit=dev"
    npm ci --omit=dev --no-audit --no-fund
  fi
  echo "$lock $npm_mode" > "$stamp"
fi
