#!/usr/bin/env bash
# Serves a directory over HTTP on 127.0.0.1 with nginx, on a free port, until it is stopped
# (SIGTERM or SIGINT). Used by the demo, the end-to-end tests and the reliability harnesses.
#
#   scripts/nginx-serve.sh ROOT STATE_DIR [PORT]
#
# STATE_DIR gets nginx's configuration and logs; once the server answers, STATE_DIR/url holds
# "http://127.0.0.1:PORT" (written last, so its presence means ready). STATE_DIR/access.log has one
# line per request: method, path, status, body bytes sent, and the Range header ("-" when none).
# NGINX_LIMIT_RATE (for example "200k") slows every response down to that many bytes per second, so
# that a run can be interrupted in the middle of its downloads.
set -euo pipefail
[[ $# -ge 2 ]] || { sed -n '2,10p' "$0" >&2; exit 64; }
root=$(cd "$1" && pwd)
state=$(mkdir -p "$2" && cd "$2" && pwd)
port=${3:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
rm -f "$state/url"
mkdir -p "$state/tmp"
cat >"$state/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $state/nginx.pid;
error_log $state/error.log;
events { worker_connections 256; }
http {
    log_format requests '\$request_method \$uri \$status \$body_bytes_sent "\$http_range"';
    access_log $state/access.log requests;
    sendfile on;
    types { application/octet-stream bin; }
    default_type application/octet-stream;
    client_body_temp_path $state/tmp;
    proxy_temp_path $state/tmp;
    fastcgi_temp_path $state/tmp;
    uwsgi_temp_path $state/tmp;
    scgi_temp_path $state/tmp;
    limit_rate ${NGINX_LIMIT_RATE:-0};
    server {
        listen 127.0.0.1:$port;
        root $root;
    }
}
CONF
nginx -p "$state" -c "$state/nginx.conf" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; exit 0' TERM INT
for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "http://127.0.0.1:$port" >"$state/url.tmp" && mv "$state/url.tmp" "$state/url"
        break
    fi
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$state/error.log" >&2; exit 1; }
    sleep 0.05
done
[[ -f $state/url ]] || { echo "nginx did not answer on port $port" >&2; kill "$nginx_pid"; exit 1; }
wait "$nginx_pid"
