#!/bin/sh
# Stands in for the desktop's URL opener in the browser test: records the URL, then loads it in
# headless Chromium in the background and returns at once, as a real opener does. The DOM of the
# page Chromium ends up on goes to $BROWSER_TEST_DIR/dom.html.
dir="$BROWSER_TEST_DIR"
printf '%s' "$1" > "$dir/opened"
"$CHROMIUM" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$dir/profile" --dump-dom "$1" \
  < /dev/null > "$dir/dom.html" 2> "$dir/chromium.log" &
echo $! > "$dir/chromium.pid"
