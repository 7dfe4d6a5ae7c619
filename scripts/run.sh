#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the application.
# Arguments are passed on to it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build="${CLEARFRAME_BUILD_DIR:-$root/build}"
exec "$build/app/clearframe" "$@"
