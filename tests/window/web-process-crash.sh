#!/usr/bin/env bash
# The application on a display (run under xvfb-run): when its page's web
# process dies, the page is loaded again in a new one, and the application
# says so on its standard error; a page that keeps dying is left, not
# reloaded in a loop.
set -euo pipefail
app=$1
home=$(mktemp -d "${TMPDIR:-/tmp}/quellbox-crash-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/app"
QUELLBOX_DATA_DIR="$home/app" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" NO_AT_BRIDGE=1 "$app" 2>"$home/stderr" >/dev/null &
pid=$!

# The web process under the application other than `not`, once there is one.
web_process() {
  local not=${1:-} found
  for _ in $(seq 1 300); do
    found=$(pgrep -P "$pid" WebKitWebProc | grep -vx "${not:-x}" | head -n1 || true)
    if [ -n "$found" ]; then
      # WebKit stops the application itself when a web process dies before
      # it has handed over its PID, so it is given time to start first.
      sleep 3
      echo "$found"
      return
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the application ended" >&2; cat "$home/stderr" >&2; exit 1; }
    sleep 0.1
  done
  echo "no web process came up" >&2
  cat "$home/stderr" >&2
  exit 1
}
said() { grep -c "the page's web process crashed; loading the page again." "$home/stderr" || true; }

web=$(web_process)
for round in 1 2 3; do
  kill -9 "$web"
  web=$(web_process "$web")
  [ "$(said)" -eq "$round" ] || { echo "reload $round not said:" >&2; cat "$home/stderr" >&2; exit 1; }
done
# The fourth death within the minute is left.
kill -9 "$web"
for _ in $(seq 1 100); do
  grep -q "crashed again; the page is not loaded again." "$home/stderr" && break
  sleep 0.1
done
grep -q "crashed again; the page is not loaded again." "$home/stderr" || { cat "$home/stderr" >&2; exit 1; }
sleep 1
if pgrep -P "$pid" WebKitWebProc >/dev/null; then
  echo "a fourth page was loaded" >&2
  exit 1
fi
kill -0 "$pid" || { echo "the application ended with its page" >&2; exit 1; }
echo "the page came back three times, and was left the fourth"
