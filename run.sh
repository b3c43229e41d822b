#!/usr/bin/env bash
# Builds the program and starts it. `./run.sh cli ARGS...` runs the headless front end instead.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

scripts/install-deps.sh >&2
[[ -d build/release ]] || echo "Building the program (the first build takes a few minutes)..." >&2
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake --preset release && cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "Build failed." >&2
  exit 1
fi

if [[ "${1:-}" == "cli" ]]; then
  shift
  cd "$OLDPWD"
  rm -f "$log"
  exec "$here/build/release/app/velmora_cli" "$@"
fi
rm -f "$log"
if [[ ! -x "$here/build/release/app/velmora_upscaler" ]]; then
  echo "The window program was not built (Qt 6 WebEngine is missing); use ./run.sh cli --help" >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "The window needs a desktop (no DISPLAY or WAYLAND_DISPLAY); without one use ./run.sh cli --help" >&2
  exit 1
fi
exec "$here/build/release/app/velmora_upscaler"
