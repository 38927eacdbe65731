#!/usr/bin/env bash
# The HTTPS server the Windows tests reach over loopback: nginx from Debian, started natively
# on 127.0.0.1 with a CA and certificate made for this run, and stopped again.
#   https_server.sh start DIR   writes DIR/ca.pem and DIR/port, serves DIR/www; beside it a server
#                               of faults (fault_server.py) whose port is in DIR/fault-port
#   https_server.sh stop DIR
set -euo pipefail
action=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)

stop() {
  local pid
  for pid in nginx.pid fault.pid; do
    [ -f "$dir/$pid" ] && kill "$(cat "$dir/$pid")" 2>/dev/null || true
  done
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

# A repeated run (ctest --repeat) starts the fixture again before its stop has run: end the
# server of the last start rather than leave it behind.
stop
rm -rf "$dir"
mkdir -p "$dir/www/PC-Update1.5" "$dir/temp"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Windows test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Another CA" -keyout other-ca.key -out other-ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile server.ext \
  -out server.pem 2>/dev/null

printf 'caf\xe9 \x80' >www/PC-Update1.5/text.txt
head -c 3000000 /dev/zero | tr '\0' 'z' >www/PC-Update1.5/big.bin
# Shaped like a real bot token, so a leak would be easy to spot; the tests carry the same.
bot_token=MTIzNDU2Nzg5MDEyMzQ1Njc4OQ.GabcDE.abcdefghijklmnopqrstuvwxyz0123456789ABCDEF
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >nginx.conf <<CONF
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  # The Discord stand-in records each request to its channel as a JSON line; a body is read (and
  # logged) only for the accepted ones, which nginx passes on to its inner reply.
  log_format alert escape=json '{"method":"\$request_method","uri":"\$request_uri","auth":"\$http_authorization",'
    '"type":"\$content_type","agent":"\$http_user_agent","body":"\$request_body"}';
  log_format package '\$status \$body_bytes_sent';
  log_format registration escape=json '{"key":"\$http_x_launcher_key","type":"\$content_type",'
    '"agent":"\$http_user_agent","body":"\$request_body"}';
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    ssl_protocols TLSv1.2;
    root $dir/www;
    location = /PC-Update1.5/text.txt { default_type "text/plain; charset=windows-1252"; }
    location = /moved { return 302 /PC-Update1.5/text.txt; }
    location = /api/v10/channels/1234567890123456789/messages {
      if (\$http_authorization != "Bot $bot_token") { return 401 '{"message": "401: Unauthorized"}'; }
      access_log $dir/alerts.jsonl alert;
      proxy_pass https://127.0.0.1:$port/message-accepted;
    }
    location = /message-accepted { return 200 '{"id": "1"}'; }
    # The launcher service: registrations are logged and accepted; the replies under
    # /register-replies/ are fixed, for the cases of what the player reads.
    location = /api/launcher/register {
      access_log $dir/registrations.jsonl registration;
      proxy_pass https://127.0.0.1:$port/registered;
    }
    location = /registered { default_type application/json; return 200 '{"ok":true}'; }
    location /register-replies/ {
      default_type application/json;
      location = /register-replies/ok-despite-500 { return 500 '{"ok":true,"error":"ignored"}'; }
      location = /register-replies/refused-403 { return 403 '{"ok":false,"error":null}'; }
      location = /register-replies/suspended { return 200 '{"ok":false,"error":"  Akaun anda digantung.  "}'; }
      location = /register-replies/not-found { return 404 '{"ok":false}'; }
      location = /register-replies/trailing { return 200 '{"ok":true} trailing'; }
      location = /register-replies/moved { return 307 https://localhost:$port/api/launcher/register; }
    }
    # The game package: each request's status and size are logged, to see what an update fetched.
    location = /PC-Update1.5/gtasa.zip { access_log $dir/package.log package; }
    location = /echo { return 200 "\$request_method \$http_x_launcher_key \$http_user_agent"; }
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf"
echo "$port" >port
# Detached from CTest's streams, which a server still holding them would keep open.
setsid "$here/fault_server.py" server.pem server.key fault-port </dev/null >fault.log 2>&1 &
echo $! >fault.pid
for _ in $(seq 100); do [ -s fault-port ] && break; sleep 0.05; done
[ -s fault-port ] || { echo "the fault server did not start: $(cat fault.log)" >&2; exit 1; }
