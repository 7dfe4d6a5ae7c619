#!/usr/bin/env bash
# Starts the window under Xvfb in English and in Chinese and saves a screenshot
# of each (1366x768 screen) into the folder given (default: build/screenshots).
# Extra arguments are passed to the program (for example video paths).
# Then takes the window through its main states with real clips (videos
# loaded, a box drawn, a batch running, its summary, the Add Watermark page,
# the Add Videos dialog), in both languages.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/screenshots}"
shift || true
# The build's packages plus ImageMagick for the capture (one place installs packages).
"$root/scripts/deps.sh" imagemagick
"$root/scripts/build.sh" >/dev/null
mkdir -p "$out"
for lang in en zh; do
  appdata="$(mktemp -d)"
  mkdir -p "$appdata/BrenvoyClearframe"
  printf '{"language": "%s"}' "$lang" > "$appdata/BrenvoyClearframe/settings.json"
  APPDATA="$appdata" xvfb-run -a -s "-screen 0 1366x768x24" bash -c '
    "$0" "${@:2}" & pid=$!
    sleep "${CLEARFRAME_SHOT_DELAY:-4}"
    import -window root "$1"
    kill $pid' "$root/build/app/clearframe" "$out/window_$lang.png" "$@"
  rm -rf "$appdata"
  echo "saved $out/window_$lang.png"
done
clips=("$root/tests/media/marathon_city_street_960x540.mkv"
       "$root/tests/media/stream_of_water_480x360.mov"
       "$root/tests/media/bw_film_dialogue_640x480.mp4")
for lang in en zh; do
  # A settings folder of its own: the shots' output folder and window state
  # must not become the user's.
  appdata="$(mktemp -d)"
  APPDATA="$appdata" QT_QPA_PLATFORM=offscreen \
    "$root/build/app/clearframe-shots" "$out" "$lang" "${clips[@]}"
  rm -rf "$appdata"
done
