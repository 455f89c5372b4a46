#!/bin/sh
# The web player page in a real browser: bundles a test song as a page, renders
# it natively, and lets page_check.js open the page in headless chromium.
#   page_test.sh EXEMUSIC WEB_PLAYER_PAGE WORK_DIR
# Exit code 77 (skipped) when the page was not built (no emscripten) or
# chromium or node is missing.
set -eu
exemusic=$1 web_player=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

skip() { echo "SKIPPED: $1"; exit 77; }
[ -f "$web_player" ] || skip "no web player page $web_player (the build makes it when emscripten is installed: scripts/setup.sh installs it)"
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || skip "chromium is not installed (scripts/setup.sh installs it)"
command -v node >/dev/null || skip "node is not installed (scripts/setup.sh installs it)"

# The page renders the program's bytes (README.md, "A song as a web page").
bound=exact

mkdir -p "$work"
status=0
for song in tests/songs/first_melody.exms web/tests/samples_and_speech.exms; do
  name=$(basename "$song" .exms)
  echo "== $name"
  EXEMUSIC_WEB_PLAYER="$web_player" "$exemusic" bundle --target web "$root/$song" -o "$work/$name.html"
  "$exemusic" render "$root/$song" -o "$work/$name.native.wav"
  # The banner as the program shows it: title, author, length in m:ss.
  banner=$("$exemusic" info "$root/$song" | node -e '
    const info = require("fs").readFileSync(0, "utf8");
    const field = (name) => info.match(new RegExp(`^${name}: *(.*)$`, "m"))[1];
    const seconds = Math.floor((parseInt(field("length")) + 22050) / 44100);
    const length = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
    console.log(JSON.stringify([field("title"), field("author"), length]));')
  node "$here/page_check.js" "$chromium" "$work/$name.html" \
    "$work/$name.native.wav" "$bound" "$banner" || status=1
done
exit $status
