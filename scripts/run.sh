#!/usr/bin/env bash
# The run command: installs what is missing, builds the program, starts the local service and
# runs Pelmor against it. Without a display (DISPLAY and WAYLAND_DISPLAY both unset) it runs
# under Xvfb for a few seconds, writes a screenshot and prints its path.
#   scripts/run.sh [seconds-before-the-screenshot]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
bash scripts/build.sh run

mkdir -p out
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 tools/local_service/server.py --port 0 --port-file "$work/port" \
  --records "$root/out/local-service-records.jsonl" --tls-dir "$work/tls" \
  >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
export PELMOR_WEB_URL="http://127.0.0.1:$port"
export PELMOR_API_URL="http://127.0.0.1:$port/_api"
echo "local service: $PELMOR_WEB_URL"
# The service's upload URLs are https on a throw-away authority: the program trusts it beside
# the system's own authorities, through the variable every OpenSSL program reads.
cat /etc/ssl/certs/ca-certificates.crt "$work/tls/ca.pem" >"$work/trust.pem" 2>/dev/null ||
  cp "$work/tls/ca.pem" "$work/trust.pem"
export SSL_CERT_FILE="$work/trust.pem"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build/bin/pelmor "$@"
  exit $?
fi

# No display: a private X server and session bus, then a screenshot of what the user would see.
exec 4>"$work/display"
Xvfb -displayfd 4 -screen 0 1600x1000x24 -nolisten tcp -ac >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")

build/bin/pelmor &
pids+=($!)
sleep "${1:-8}"
shot="$root/out/pelmor-screenshot.png"
import -window root "$shot"
echo "screenshot: $shot"
