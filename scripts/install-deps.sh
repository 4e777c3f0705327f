#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent:
# apt is only touched when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev libre2-dev libicu-dev
  chromium poppler-utils
  libcmark-gfm-dev libcmark-gfm-extensions-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev libfmt-dev libtbb-dev
  curl
)
# The API tests validate documents with npm packages installed under build/.
packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
# The server benchmark's reference server and load generator; not for tests.
[ "${1:-}" = "--bench" ] && packages+=(nginx-light nghttp2-client)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
