#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the application.
# Arguments are passed on to it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build="${CLEARFRAME_BUILD_DIR:-$root/build}"
if [ -x "$build/app/clearframe" ]; then
  exec "$build/app/clearframe" "$@"
fi
# Until the window is built, the command-line runner is the application.
exec "$build/app/clearframe-cli" "${@:---help}"
