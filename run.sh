#!/usr/bin/env bash
# Builds the program and starts it. `./run.sh cli ARGS...` runs the headless front end instead.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

scripts/install-deps.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" >&2

if [[ "${1:-}" == "cli" ]]; then
  shift
  cd "$OLDPWD"
  exec "$here/build/release/src/cli/velmora_cli" "$@"
fi
if [[ -x "$here/build/release/src/app/velmora_upscaler" ]]; then
  exec "$here/build/release/src/app/velmora_upscaler" "$@"
fi
echo "The window is not part of this build yet; use ./run.sh cli --help" >&2
exit 1
