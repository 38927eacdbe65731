#!/usr/bin/env bash
# Installs the Debian package as a player would and plays with it against the local stack:
#
#   tests/package/install_test.sh DEVSTACK_PROGRAM [SLV_ADMIN_PROGRAM]
#
# Builds the package with a deployment file made for a stack started here (on ports the system
# picks), trusts the stack's CA through the machine's trust store (a package never carries a CA
# of its own), installs it with apt-get (which pulls the declared dependencies), runs the
# installed program on a virtual screen until the page has asked for the player count, presses
# PLAY and waits for the game to be installed into the per-user folder. Then the update road of
# Debian players: the deployment names an apt repository (nginx on loopback) and a throwaway
# OpenPGP key, the installed package has put in their apt source and keyring, slv-admin publishes
# 0.1.0 and a 0.1.1 built here, and apt-get upgrades to 0.1.1 but refuses the repository once
# another key signs it. Last it removes the package and checks that nothing of it is left in /usr
# nor in apt's sources. SLV_ADMIN_PROGRAM is by default the slv-admin of the stack's build.
#
# It changes the machine (packages, trust store, apt sources), so it runs as root on a machine
# that is thrown away afterwards: scripts/test.sh runs it in CI, and CTest only when configured
# with SLV_PACKAGE_INSTALL_TEST=ON. Everything it starts it stops, and the CA, the apt source, its
# key and apt's lists of it leave the machine again however it ends.
set -euo pipefail
started=$SECONDS

say() { echo "install_test: $*"; }
die() {
  echo "install_test: FAILED: $*" >&2
  exit 1
}

[ $# -eq 1 ] || [ $# -eq 2 ] || die "usage: $0 DEVSTACK_PROGRAM [SLV_ADMIN_PROGRAM]"
stack_program=$(realpath "$1")
admin_program=$(realpath -m "${2:-$(dirname "$stack_program")/../admin/slv-admin}")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
package_name=solvane-roleplay-launcher
installed_program=/usr/games/$package_name
ca_file=/usr/local/share/ca-certificates/slv-install-test-stack.crt
apt_source=/etc/apt/sources.list.d/$package_name.sources
apt_keyring=/usr/share/keyrings/$package_name.gpg

[ "$(id -u)" -eq 0 ] || die "must run as root: it installs a package and changes the trust store"
[ -x "$stack_program" ] || die "no stack program at $stack_program"
[ -x "$admin_program" ] || die "no slv-admin at $admin_program: build it (cmake --build build/dev --target slv-admin)"
for tool in apt-get apt-ftparchive dpkg-deb gpg gpgconf lintian nginx update-ca-certificates Xvfb xdotool; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
[ -d "$source_dir/node_modules/@fontsource" ] || die "node_modules is missing (the stack serves the page's fonts): run npm ci"
if dpkg-query -W -f='${Status}' "$package_name" 2>/dev/null | grep -q "install ok installed"; then
  die "$package_name is already installed; this test installs and removes it itself"
fi

build=${SLV_PACKAGE_TEST_BUILD_DIR:-$source_dir/build/package-test}
work=$(mktemp -d)
stack_pid=""
xvfb_pid=""
launcher_pid=""
nginx_pid=""
apt_port=""

stop_process() { # pid
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local code=$?
  # What the screen showed when it failed, for whoever reads the CI run.
  if [ $code -ne 0 ] && [ -n "$xvfb_pid" ] && command -v import >/dev/null; then
    mkdir -p "$build" && import -display "${DISPLAY:-}" -window root "$build/install-test-failure.png" 2>/dev/null &&
      echo "install_test: the screen at the failure: $build/install-test-failure.png"
  fi
  stop_process "$launcher_pid"
  # The launch may have started Wine in the test's own prefix; its server goes with the test.
  [ ! -d "$work/wine" ] || WINEPREFIX="$work/wine" timeout 30 wineserver -k 2>/dev/null || true
  stop_process "$stack_pid"
  stop_process "$xvfb_pid"
  stop_process "$nginx_pid"
  for home in "$work/gnupg" "$work/gnupg-other"; do
    [ ! -d "$home" ] || gpgconf --homedir "$home" --kill all 2>/dev/null || true
  done
  if [ -f "$ca_file" ]; then
    rm -f "$ca_file"
    update-ca-certificates --fresh >/dev/null 2>&1 || true
  fi
  if dpkg-query -W -f='${Status}' "$package_name" 2>/dev/null | grep -qv "not-installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y "$package_name" >/dev/null 2>&1 || true
  fi
  # The package's scripts remove the source; a run that failed half-way may have left it alone.
  rm -f "$apt_source" "$apt_source.new" "$apt_keyring"
  if [ -n "$apt_port" ]; then
    rm -f /var/lib/apt/lists/127.0.0.1:"${apt_port}"_* /var/lib/apt/lists/partial/127.0.0.1:"${apt_port}"_*
  fi
  rm -f /var/cache/apt/archives/"${package_name}"_*.deb
  if [ $code -ne 0 ]; then
    for log in stack.log launcher.log apt-update.log nginx/error.log; do
      [ ! -f "$work/$log" ] || { echo "---- $log (last lines)"; tail -n 30 "$work/$log"; }
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # seconds what command...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    [ $SECONDS -lt $deadline ] || die "$what in time"
    sleep 0.2
  done
}

# ---- the stack, on ports the system picks
say "starting the local stack"
"$stack_program" serve --state "$work/state" --node-modules "$source_dir/node_modules" \
  --update-port 0 --service-port 0 --discord-port 0 --query-port 0 >"$work/stack.log" 2>&1 &
stack_pid=$!
stack_ready() {
  kill -0 "$stack_pid" 2>/dev/null || die "the stack ended: $(tail -n 5 "$work/stack.log")"
  [ -f "$work/state/endpoints.json" ]
}
wait_for 180 "the stack did not get ready" stack_ready
port() { sed -n "s/.*\"$1\": *\([0-9]*\).*/\1/p" "$work/state/endpoints.json"; }
update="127.0.0.1:$(port update_port)"
service="127.0.0.1:$(port service_port)"
discord="127.0.0.1:$(port discord_port)"

# ---- the community's apt repository: nginx on loopback and a throwaway OpenPGP key. Plain HTTP
# is enough, as on many a mirror: apt trusts the repository through the signed InRelease and the
# keyring the package installs, never through the transport, and that is what this test checks
# when another key signs it.
make_key() { # home email
  mkdir -p "$1"
  chmod 700 "$1"
  printf '%s\n' "%no-protection" "Key-Type: eddsa" "Key-Curve: ed25519" "Key-Usage: sign" \
    "Name-Real: Install test" "Name-Email: $2" "Expire-Date: 0" "%commit" >"$1.batch"
  gpg --homedir "$1" --batch --gen-key "$1.batch" >/dev/null 2>&1 || die "gpg could not make a key in $1"
}
make_key "$work/gnupg" apt@install-test.invalid
make_key "$work/gnupg-other" other@install-test.invalid
gpg --homedir "$work/gnupg" --batch --armor --export apt@install-test.invalid >"$work/apt-key.asc"

mkdir -p "$work/nginx" "$work/www"
apt_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
# One process in the foreground, as root: the test's folder is readable by root alone.
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 32; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$apt_port; root $work/www; }
}
EOF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log" &
nginx_pid=$!
apt_repository="http://127.0.0.1:$apt_port/solvane"

# The stack checks the key, token and channel of its own deployment file; the rest points at it.
cat >"$work/deployment.json" <<EOF
{
  "update_host": "$update",
  "register_endpoint": "https://$service/api/launcher/register",
  "launcher_key": "devstack-launcher-key",
  "discord_bot_token": "devstack-bot-token",
  "alert_channel_id": "100000000000000001",
  "discord_api_base": "https://$discord/api/v10",
  "client_argument": "-zdevstack1",
  "release_public_key": "$(sed -n 2p "$work/state/release.pub")",
  "apt_repository": "$apt_repository",
  "apt_key_file": "apt-key.asc",
  "page": {
    "website_url": "https://$update/",
    "discord_invite_url": "https://$update/discord",
    "tiktok_url": "https://$update/tiktok",
    "tiktok_handle": "@solvaneroleplay",
    "background_url": "https://$update/media/background.jpg",
    "video_url": "https://$update/webvideo.mp4",
    "gallery_base_url": "https://$update/gallery/",
    "icon_font_css_url": "https://$update/fonts/fontawesome/css/all.min.css",
    "web_font_css_url": "https://$update/fonts/plus-jakarta-sans/index.css",
    "font_hosts": "https://$update"
  }
}
EOF

# ---- the package, built as a community builds theirs
say "building the package"
SLV_PACKAGE_BUILD_DIR="$build" "$source_dir/scripts/package.sh" "$work/deployment.json" "$work/out" >"$work/package.log" 2>&1 ||
  { tail -n 30 "$work/package.log"; die "scripts/package.sh failed"; }
deb=$(tail -n 1 "$work/package.log")
[ -f "$deb" ] || die "package.sh did not name a package: $deb"
case "$(basename "$deb")" in
  "${package_name}"_*_amd64.deb) ;;
  *) die "unexpected package name $(basename "$deb")" ;;
esac
lintian --fail-on error "$deb" >/dev/null 2>&1 || die "lintian reports errors: $(lintian "$deb" 2>&1)"
dpkg-deb -f "$deb" Recommends | grep -qw wine32 || die "wine32 is not recommended"

# The local stack's own deployment file, any that names an extra CA, and one without a release key
# (unless the builder says so explicitly) make no package.
sed 's/"client_argument"/"extra_ca_file": "ca.pem",\n  "client_argument"/' "$work/deployment.json" >"$work/with-ca.json"
grep -v '"release_public_key"' "$work/deployment.json" >"$work/unsigned.json"
grep -v '"apt_key_file"' "$work/deployment.json" >"$work/repository-without-key.json"
for refused in "$source_dir/deploy/devstack.json" "$work/with-ca.json" "$work/unsigned.json" \
  "$work/repository-without-key.json"; do
  if SLV_PACKAGE_BUILD_DIR="$work/refused" "$source_dir/scripts/package.sh" "$refused" "$work/refused-out" \
    >"$work/refused.log" 2>&1; then
    die "scripts/package.sh made a package from $refused"
  fi
  grep -q "extra certificate\|extra_ca_file\|local development stack\|release_public_key\|apt_key_file" "$work/refused.log" || die "no reason given: $(tail -n 5 "$work/refused.log")"
  ! ls "$work/refused-out"/*.deb >/dev/null 2>&1 || die "a package was left from $refused"
done

# ---- trust the stack as the player's system would trust a real server
cp "$work/state/ca.pem" "$ca_file"
update-ca-certificates >/dev/null 2>&1 || die "update-ca-certificates failed"

# ---- install: apt must bring every dependency the package declares. Wine's 32-bit part is only
# recommended, and these machines cannot run 32-bit programs (with it, wine64 stops working), so
# recommendations are left out here.
say "installing $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log"; die "apt-get install failed"; }
[ -x "$installed_program" ] || die "no program at $installed_program"
for file in /usr/share/applications/$package_name.desktop /usr/share/icons/hicolor/256x256/apps/$package_name.png \
  /usr/share/doc/$package_name/copyright; do
  [ -f "$file" ] || die "the package did not install $file"
done
# Every declared dependency (any alternative of each) is installed now.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | while read -r group; do
  [ -n "$group" ] || continue
  satisfied=no
  for alternative in $(echo "$group" | sed 's/([^)]*)//g; s/|/ /g'); do
    if dpkg-query -W -f='${Status}' "$alternative" 2>/dev/null | grep -q "install ok installed"; then
      satisfied=yes
    fi
  done
  [ $satisfied = yes ] || die "the dependency '$group' was not installed"
done
# The apt source names the repository, and only the community's key may sign it.
[ -f "$apt_source" ] || die "the package did not write $apt_source"
grep -qx "URIs: $apt_repository" "$apt_source" || die "$apt_source does not name $apt_repository: $(cat "$apt_source")"
grep -qx "Signed-By: $apt_keyring" "$apt_source" || die "$apt_source is not signed by $apt_keyring"
gpg --homedir "$work/gnupg" --batch --export apt@install-test.invalid | cmp -s - "$apt_keyring" ||
  die "$apt_keyring is not the deployment's key as a binary keyring"

# ---- run the installed program as a player, on a virtual screen
home="$work/home"
data="$work/data"
per_user="$data/SolvaneRoleplayLauncher/launcher"
mkdir -p "$home" "$data/SolvaneRoleplayLauncher"
# The name the player used last time; the page fills it in, so PLAY needs only a press.
printf 'Package_Tester' >"$data/SolvaneRoleplayLauncher/saved_ucp.cfg"

# -noreset: the launcher looks at the display's GL before the toolkit opens it, and a server that
# resets when that first client leaves refuses the toolkit's connection meanwhile.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
xvfb_ready() {
  kill -0 "$xvfb_pid" 2>/dev/null || die "Xvfb ended: $(cat "$work/xvfb.log")"
  [ -s "$work/display" ]
}
wait_for 10 "Xvfb did not report its display" xvfb_ready
display=$(head -n 1 "$work/display")
export DISPLAY=":$display"

say "running $installed_program"
(
  cd "$home"
  exec env HOME="$home" XDG_DATA_HOME="$data" WINEPREFIX="$work/wine" WINEDEBUG=-all "$installed_program"
) >"$work/launcher.log" 2>&1 &
launcher_pid=$!

launcher_alive() { kill -0 "$launcher_pid" 2>/dev/null || die "the launcher ended: $(tail -n 20 "$work/launcher.log")"; }
# The page has loaded once its web view has fetched the background and fonts from the stack (so
# the stack's certificate is trusted through the system's store) and asked for the player count.
page_loaded() {
  launcher_alive
  grep -q '^update GET /media/background.jpg ' "$work/stack.log" &&
    grep -q '^update GET /fonts/plus-jakarta-sans/index.css ' "$work/stack.log" &&
    grep -q '^update GET /PC-Update1.5/ipdanport.txt ' "$work/stack.log" &&
    grep -q "^game-server query 'i' .* answered" "$work/stack.log"
}
wait_for 120 "the page did not load with the player count" page_loaded
say "the page loaded and showed the player count"

window=""
find_window() {
  launcher_alive
  window=$(xdotool search --onlyvisible --pid "$launcher_pid" 2>/dev/null | head -n 1)
  [ -n "$window" ]
}
wait_for 30 "no launcher window" find_window

# PLAY as a person presses it, once the page takes input: the close button turns red under the
# pointer once the splash has gone.
# shellcheck source=scripts/page-screen.sh
source "$source_dir/scripts/page-screen.sh"
page_takes_input() {
  launcher_alive
  close_button_ready
}
wait_for 90 "the page took no input" page_takes_input
if ! click_play_until_taken; then
  launcher_alive
  die "the page showed no PLAY taken after three clicks"
fi
say "PLAY pressed (clicked again $play_clicks_again times)"
wait_for 60 "the page took PLAY, but the stack saw no version check" \
  grep -q '^update GET /PC-Update1.5/version_gta.txt[? ]' "$work/stack.log"

game_installed() {
  launcher_alive
  [ -f "$data/SolvaneRoleplayLauncher/gta_installed_version.cfg" ]
}
wait_for 120 "the game was not installed" game_installed
[ -f "$per_user/Game Files/samp.dll" ] || die "the game is not in the per-user folder $per_user"
[ "$(cat "$data/SolvaneRoleplayLauncher/gta_installed_version.cfg")" = demo-1 ] || die "wrong installed version"
[ ! -e "/usr/games/Game Files" ] || die "the game went into /usr/games"
say "PLAY installed the game into $per_user"

stop_process "$launcher_pid"
launcher_pid=""

# ---- the update road: the community publishes 0.1.1 beside 0.1.0 and apt upgrades to it. The same
# build folder makes 0.1.1, so only what the version changes is built again.
say "building 0.1.1 and publishing both with slv-admin apt-repo"
SLV_PACKAGE_BUILD_DIR="$build" "$source_dir/scripts/package.sh" --version 0.1.1 "$work/deployment.json" "$work/out" \
  >"$work/package-0.1.1.log" 2>&1 || { tail -n 30 "$work/package-0.1.1.log"; die "scripts/package.sh --version 0.1.1 failed"; }
deb_next=$(tail -n 1 "$work/package-0.1.1.log")
[ "$(dpkg-deb -f "$deb_next" Version)" = 0.1.1 ] || die "$deb_next is not version 0.1.1"
publish() { # gnupg-home key-id
  "$admin_program" apt-repo "$work/www/solvane" --gnupg-home "$1" --key "$2" "$deb" "$deb_next" \
    >"$work/apt-repo.log" 2>&1 || die "slv-admin apt-repo failed: $(cat "$work/apt-repo.log")"
}
publish "$work/gnupg" apt@install-test.invalid
kill -0 "$nginx_pid" 2>/dev/null || die "nginx ended: $(cat "$work/nginx/error.log")"
# Only this package's source, so that the test reaches nothing beyond loopback; the lists of the
# machine's other sources stay as they are.
apt_ours=(-o "Dir::Etc::sourcelist=$apt_source" -o "Dir::Etc::sourceparts=-" -o "APT::Get::List-Cleanup=0")
apt-get "${apt_ours[@]}" --error-on=any update >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log"; die "apt-get update failed on the community's repository"; }
DEBIAN_FRONTEND=noninteractive apt-get "${apt_ours[@]}" install -y --only-upgrade "$package_name" \
  >"$work/apt-upgrade.log" 2>&1 || { tail -n 30 "$work/apt-upgrade.log"; die "apt-get install --only-upgrade failed"; }
installed_version=$(dpkg-query -W -f='${Version}' "$package_name")
[ "$installed_version" = 0.1.1 ] || die "apt-get upgraded to $installed_version, not 0.1.1"
[ -f "$apt_source" ] && [ -f "$apt_keyring" ] || die "the upgrade lost the apt source or its keyring"

# The same repository signed with another key: apt must refuse it, whatever the transport. Having
# verified it before, apt keeps the old index and only warns, so --error-on=any makes that count.
publish "$work/gnupg-other" other@install-test.invalid
if apt-get "${apt_ours[@]}" --error-on=any update >"$work/apt-update.log" 2>&1; then
  die "apt-get update accepted a repository signed with another key"
fi
grep -q "NO_PUBKEY\|is not signed" "$work/apt-update.log" ||
  die "apt-get update failed for another reason: $(cat "$work/apt-update.log")"
echo "apt upgrade to 0.1.1: passed"

# ---- remove: nothing of the package may stay in /usr
say "removing the package"
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y "$package_name" >"$work/apt-remove.log" 2>&1 ||
  { tail -n 30 "$work/apt-remove.log"; die "apt-get remove failed"; }
left=$(find /usr \( -iname "*solvane*" -o -name "Game Files" \) 2>/dev/null | grep -v "^$source_dir" || true)
[ -z "$left" ] || die "left in /usr after removal: $left"
dpkg-query -W -f='${Status}' "$package_name" 2>/dev/null | grep -q "install ok installed" && die "the package is still installed"
for file in "$apt_source" "$apt_keyring"; do
  [ ! -e "$file" ] || die "$file is left after the package was purged"
done

say "passed in $((SECONDS - started)) s: built, installed, ran, played, upgraded through apt and removed"
