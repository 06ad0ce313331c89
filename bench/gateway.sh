#!/usr/bin/env bash
# Builds the benchmarks and measures the gate on loopback:
#   - requests per second for a small interface file and for index.html through a route of the
#     single-page application, beside nginx with one worker serving the same folder (both with
#     "Connection: close", since the gate answers one request per connection);
#   - the latency a forwarded GET adds over calling a loopback service directly;
#   - the time one server-sent event takes to cross the gate;
#   - how long the page's requests take while 1,500 idle clients hold connections open.
# Short runs: the machine is shared. Override with DURATION=10s CONNECTIONS=32 ROUNDS=7.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-3s}
connections=${CONNECTIONS:-16}
rounds=${ROUNDS:-5}

bash bench/setup.sh
bash scripts/build.sh bench
bench=build-bench/bench/gateway_bench

work=$(mktemp -d)
# nginx's workers run as an unprivileged user when started by root; they must read the folder.
chmod 755 "$work"
gate_pid=
nginx_pid=
cleanup() {
  [ -n "$gate_pid" ] && kill "$gate_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A small interface: an index page and one script, typical of a built web application's
# entry files.
mkdir -p "$work/ui/assets" "$work/data" "$work/nginx"
python3 - "$work/ui" <<'PY'
import sys, pathlib
ui = pathlib.Path(sys.argv[1])
(ui / "index.html").write_text("<!doctype html><html><head><title>Pelmor</title>"
    + "<script type=module src=/assets/app.js></script></head><body>"
    + "<div id=root></div>" * 60 + "</body></html>\n")
(ui / "assets/app.js").write_text("export const ready = true;\n" * 40)
PY

"$bench" serve "$work/ui" "$work/data" >"$work/gate.out" 2>"$work/gate.err" &
gate_pid=$!
for _ in $(seq 100); do [ -s "$work/gate.out" ] && break; sleep 0.05; done
gate_origin=$(head -n1 "$work/gate.out")

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/ui;
    location / { try_files \$uri /index.html; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.05
done

rate() {
  wrk -t2 -c"$connections" -d"$duration" -H "Connection: close" "$1" |
    awk '/Requests\/sec/ {print $2}'
}

median() {
  python3 -c 'import statistics, sys; print(f"{statistics.median(map(float, sys.argv[1:])):.0f}")' "$@"
}

# Rounds alternate between the two servers, so that both meet the same moments of a shared,
# busy machine; each server's figure is the median of its rounds.
echo "== interface files, wrk -t2 -c$connections -d$duration x $rounds rounds, Connection: close"
for path in /assets/app.js /chat/abc; do
  gate_rates=()
  nginx_rates=()
  for _ in $(seq "$rounds"); do
    gate_rates+=("$(rate "$gate_origin$path")")
    nginx_rates+=("$(rate "http://127.0.0.1:$nginx_port$path")")
  done
  gate_rate=$(median "${gate_rates[@]}")
  nginx_rate=$(median "${nginx_rates[@]}")
  ratio=$(python3 -c "print(f'{$gate_rate / $nginx_rate:.2f}')")
  echo "$path: gate $gate_rate req/s, nginx (one worker) $nginx_rate req/s, gate/nginx ${ratio}x (target >= 1.0x)"
done

echo "== API forwarding"
"$bench" forward 2000 2>/dev/null
echo "== event streams"
"$bench" events 500 2>/dev/null
echo "== idle clients"
"$bench" idle 500 2>/dev/null
