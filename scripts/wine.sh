#!/usr/bin/env bash
# wine.sh PROGRAM [ARG...]: runs a Windows program under wine64, headless and quiet. WINEPREFIX
# names the prefix (scripts/test.sh makes a fresh one per run).
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts, and no display.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
exec /usr/lib/wine/wine64 "$@"
