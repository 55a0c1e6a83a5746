#!/usr/bin/env bash
# deps-win32.sh - installs the i686 mingw-w64 cross compiler (posix threads) and 32-bit Wine
# for the win32 build on a fresh Debian machine (idempotent; apt-get as root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386)
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  fresh_arch=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ -z "${fresh_arch:-}" ] && exit 0

echo "installing: ${missing[*]}"
as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
  --no-install-recommends "${missing[@]}"
