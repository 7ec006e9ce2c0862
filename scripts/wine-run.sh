#!/usr/bin/env bash
# Runs a Windows program under Debian's wine64, headless, in the Wine prefix QN_WINEPREFIX
# (default: the "wine" folder of the Windows build). Exits with the program's status.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export WINEPREFIX="${QN_WINEPREFIX:-$here/../build/windows/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No installer dialogs for Mono or Gecko, no window system.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
exec /usr/lib/wine/wine64 "$@"
