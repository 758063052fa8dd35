#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Zorva needs,
# and the npm packages of the test services.
# Idempotent: what is already present is skipped; uses sudo when not run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt")

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The test services run on the node found on PATH; Debian's nodejs and npm
# stand in when there is none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  for p in nodejs npm; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#wanted[@]} packages present"
else
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # coturn and postgresql must not start system-wide services; tests start their own.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the test services (tests/services), pinned by its lockfile.
# Installed again only when the lockfile changed since the last install.
services="$here/../tests/services"
stamp="$services/node_modules/.zorva-installed-lock"
if ! cmp -s "$services/package-lock.json" "$stamp" 2>/dev/null; then
  echo "setup: npm ci in tests/services"
  (cd "$services" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$services/package-lock.json" "$stamp"
fi
