#!/usr/bin/env bash
# Drives xdnd_drop against a real XDND target: Chromium showing drop_target.html under Xvfb with
# openbox. The page writes every drag event it sees into its title; xdotool reads it back.
# Usage: xdnd_drop_test.sh XDND_DROP DROP_TARGET_HTML
# Exits 77 (skipped) when Xvfb, openbox, xdotool or chromium is missing.
set -euo pipefail

tool=$1
page=$2

for program in Xvfb openbox xdotool chromium; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIP: $program is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/xdnd_drop_test.XXXXXX")
pids=()
cleanup() {
  # Newest first: the browser, then the window manager, then the X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Waits up to 10 s for a command to succeed.
wait_for() {
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
pids+=($!)
if ! wait_for test -s "$scratch/display"; then
  cat "$scratch/xvfb.log"
  echo "FAIL: Xvfb did not start"
  exit 1
fi
export DISPLAY=":$(cat "$scratch/display")"

openbox >"$scratch/openbox.log" 2>&1 &
pids+=($!)

# Chromium keeps its profile, cache and crash reports in the scratch folder.
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache"
mkdir -p "$HOME"
sandbox=()
if [[ $(id -u) -eq 0 ]]; then
  sandbox=(--no-sandbox)
fi
chromium "${sandbox[@]}" --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --password-store=basic \
  --user-data-dir="$scratch/profile" --window-position=0,0 --window-size=800,600 \
  --app="file://$page" >"$scratch/chromium.log" 2>&1 &
pids+=($!)

window=""
find_window() { window=$(xdotool search --name '^events:' 2>/dev/null | head -n 1) && [[ -n $window ]]; }
if ! wait_for find_window; then
  tail -n 20 "$scratch/chromium.log"
  echo "FAIL: no Chromium window showing the page"
  exit 1
fi
title() { xdotool getwindowname "$window"; }
title_is() { [[ $(title) == "$1" ]]; }

# Checks that the page's title becomes `expected` (the title reached by the events so far).
expect_title() {
  local what=$1 expected=$2
  if ! wait_for title_is "$expected"; then
    fail "$what: the page shows '$(title)', expected '$expected'"
    seen=$(title) # the next checks start from what the page shows
  fi
}

# Two files whose names need percent-encoding ('#' and '%' break an unencoded URI); their sizes
# show that the page got the real files.
mkdir -p "$scratch/drop me"
first="$scratch/drop me/photo #1 ä.png"
second="$scratch/drop me/Ünï 100% cödé 日本.jpg"
printf '%s' 'eleven byte' >"$first"
printf '%s' 'twenty-three bytes long' >"$second"
names='photo%20%231%20%C3%A4.png:11/%C3%9Cn%C3%AF%20100%25%20c%C3%B6d%C3%A9%20%E6%97%A5%E6%9C%AC.jpg:23'

# The left half of the page accepts drops, the right half refuses them.
accept_x=200 refuse_x=600 y=300

# A drop of two files arrives with their names and contents.
seen=$(title)
if out=$("$tool" --window "$window" --x $accept_x --y $y "$first" "$second" 2>&1); then
  [[ $out == "dropped XdndActionCopy" ]] || fail "drop: printed '$out'"
else
  fail "drop: exit status $?: $out"
fi
seen+=" enter drop:$names"
expect_title "drop" "$seen"

# Hovering shows the drag until stdin closes, then it is cancelled.
mkfifo "$scratch/hold"
"$tool" --hover-only --window "$window" --x $accept_x --y $y "$first" <"$scratch/hold" >"$scratch/hover.out" 2>&1 &
hover=$!
exec 5>"$scratch/hold"
hovering() { grep -q '^hovering XdndActionCopy$' "$scratch/hover.out"; }
if wait_for hovering; then
  seen+=" enter"
  expect_title "hover" "$seen"
else
  fail "hover: printed '$(cat "$scratch/hover.out")'"
fi
exec 5>&-
status=0
wait "$hover" || status=$?
[[ $status -eq 0 ]] || fail "hover: exit status $status: $(cat "$scratch/hover.out")"
seen+=" leave"
expect_title "hover, then stdin closed" "$seen"

# A cancelled drag: enter, then leave.
if out=$("$tool" --cancel --window "$window" --x $accept_x --y $y "$first" 2>&1); then
  [[ $out == "left XdndActionCopy" ]] || fail "cancel: printed '$out'"
else
  fail "cancel: exit status $?: $out"
fi
seen+=" enter leave"
expect_title "cancel" "$seen"

# Where the page refuses, the drop is not made: status 1, and the page sees the drag leave.
status=0
out=$("$tool" --timeout 1 --window "$window" --x $refuse_x --y $y "$first" 2>&1) || status=$?
if [[ $status -ne 1 || $out != *"refused the drop"* ]]; then
  fail "refused drop: exit status $status: $out"
fi
seen+=" enter leave"
expect_title "refused drop" "$seen"

# Drops that cannot be made. The root window has no XdndAware, and no window of the page lies
# under its point; a point above the window is on its frame.
root=$(xdotool search --maxdepth 0 --name '')
while IFS='|' read -r what wid px py reason; do
  status=0
  out=$("$tool" --window "$wid" --x "$px" --y "$py" "$first" 2>&1) || status=$?
  if [[ $status -ne 1 || $out != *"$reason"* ]]; then
    fail "drop $what: exit status $status: $out"
  fi
done <<CASES
on a window without XdndAware|$root|1200|1000|no XdndAware window
above the window|$window|$accept_x|-5|lies outside window
CASES

# Usage errors.
for args in "--window $window --x 1 /a.png" "--window $window --x 1 --y 1" "--window $window --x 1 --y 1 a.png" \
  "--hover-only --cancel --window $window --x 1 --y 1 /a.png"; do
  status=0
  # shellcheck disable=SC2086 # the arguments are split on purpose
  "$tool" $args >/dev/null 2>&1 || status=$?
  [[ $status -eq 2 ]] || fail "usage error '$args': exit status $status"
done
expect_title "after the failed drops" "$seen"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all drops behaved"
