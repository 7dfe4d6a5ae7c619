#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need, when any is missing.
# Extra package names given as arguments are installed with them (scripts/screenshots.sh).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev qt6-translations-l10n
  libopencv-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-wqy-microhei
  ffmpeg libgtest-dev libgmock-dev
  xvfb xauth
  g++-mingw-w64-x86-64-posix
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  # sudo drops DEBIAN_FRONTEND from the environment, so it is passed through env.
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  [ "$(id -u)" -ne 0 ] && as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
