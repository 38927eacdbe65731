#!/usr/bin/env bash
# The HTTPS server the Windows tests reach over loopback: nginx from Debian, started natively
# on 127.0.0.1 with a CA and certificate made for this run, and stopped again.
#   https_server.sh start DIR   writes DIR/ca.pem and DIR/port, serves DIR/www
#   https_server.sh stop DIR
set -euo pipefail
action=$1
dir=$2

if [ "$action" = stop ]; then
  [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
  exit 0
fi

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
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >nginx.conf <<CONF
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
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
    location = /echo { return 200 "\$request_method \$http_x_launcher_key \$http_user_agent"; }
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf"
echo "$port" >port
