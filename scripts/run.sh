#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the application.
# Arguments are passed on to it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build="${CLEARFRAME_BUILD_DIR:-$root/build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "Clearframe is a desktop window: start it from an X or Wayland desktop session," >&2
  echo "or on a virtual one with: xvfb-run -a $0 $*" >&2
  echo "The command-line runner needs no display: $build/app/clearframe-cli --help" >&2
  exit 1
fi
exec "$build/app/clearframe" "$@"
