# Sourced by the wine tests: fresh_prefix TAG SETUP makes a fresh wine prefix (exported as
# WINEPREFIX, removed again at exit), boots it and runs the function SETUP in it; every failing step
# says which it was. Preparing a prefix on a loaded machine was once seen to fail without a word, so
# a failed preparation is tried once more in a new prefix; the test itself is never run twice.
export WINEPREFIX=""
wine_prefix_cleanup() {
  if [ -z "$WINEPREFIX" ]; then return 0; fi
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap wine_prefix_cleanup EXIT
# A wine program that dies early may take its buffered output with it: say at least where and how.
trap 'wine_rc=$?; echo "${0##*/}: line $LINENO ended with exit code $wine_rc" >&2' ERR

wine_prefix_prepare() {
  local tag=$1 setup=$2
  WINEPREFIX=$(mktemp -d "/tmp/orvane-$tag-wp.XXXXXX")
  scripts/wine.sh wineboot -i >"$WINEPREFIX.boot.log" 2>&1 ||
    { echo "$tag: wineboot failed ($?):"; tail -5 "$WINEPREFIX.boot.log"; return 1; }
  rm -f "$WINEPREFIX.boot.log"
  /usr/lib/wine/wineserver -w
  # Debian's wrapper starts every server with -p0, so each one ends with its last program and the next
  # program may meet it ending. This one stays 10 s after its last program; with a finite stay wine
  # still ends its system processes with the last program, which hold that program's output pipe.
  /usr/lib/wine/wineserver -p10 || { echo "$tag: the wine server did not start"; return 1; }
  "$setup"
}

fresh_prefix() {
  if ! wine_prefix_prepare "$1" "$2"; then
    wine_prefix_cleanup
    echo "$1: preparing the prefix once more"
    wine_prefix_prepare "$1" "$2"
  fi
}
