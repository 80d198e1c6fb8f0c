#!/usr/bin/env bash
# Runs a test program on a virtual X server of its own (Xvfb, drawn through Mesa's software
# OpenGL), so that its windows are drawn as on a desktop: elevated surfaces, layers and
# shadows included, which the offscreen platform's software renderer leaves out.
# Usage: on_virtual_display.sh PROGRAM [ARGS...]
# The server picks a free display number itself (-displayfd), so runs side by side do not
# race for one; it goes when the program ends.
set -uo pipefail

if ! command -v Xvfb > /dev/null; then
  echo "on_virtual_display: Xvfb is missing (scripts/setup --test installs it)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'if [ -n "${server:-}" ]; then kill "$server" 2> /dev/null; wait "$server" 2> /dev/null; fi; rm -rf "$work"' EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -terminate 3> "$work/display" 2> "$work/server.log" &
server=$!
display=""
read -r display < "$work/display" || true
if [ -z "$display" ]; then
  echo "on_virtual_display: Xvfb did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
export QUORVIX_DRAWN_WINDOWS=1
"$@"
