#!/usr/bin/env bash
# What the launcher costs while nobody uses it: the real launcher against the local stack on a
# virtual screen of its own, under a small window manager (metacity), with the CPU time of the
# launcher process and of its web process sampled from /proc over a fixed span in each state:
#
#   at rest        the page after its splash, no video playing (the stack serves one that cannot
#                  play, which the page gives up)
#   video playing  the same with the stack's promotional video playing, with the window's
#                  updates per second (the video frames that reach the screen); beside it the
#                  video alone in a bare web view at the card's size (bare_video_view: what
#                  WebKit itself costs for the video, drawn as the launcher draws and with
#                  WebKit's compositing), and the same page and video in headless Chromium
#                  drawing in software (bench/video_peer.mjs), with the frames it shows per second
#   game running   a process named like the game beside it (the launcher's monitor sees it)
#   minimised      the window minimised through the window manager
#   floor          the page at rest with the toolkit's animations off (the page then sees
#                  reduced motion and runs no animation at all): the least this page can cost
#
# Figures are percent of one core. Run from the build folder's bench/ (CMake writes an idle_bench
# there that fills in the programs):
#   idle_bench [--seconds N] [--states "rest game minimised video floor"] [--env NAME=VALUE]... [--screenshots DIR] [--threads]
# --screenshots DIR saves a picture of the screen at rest (and with the video) into DIR.
# --states picks and orders the states; --env passes a variable to the launcher (for instance
# WEBKIT_DISABLE_COMPOSITING_MODE=1, to compare against a web view that never composites on GL).
# --no-peer leaves out the Chromium figure. --threads adds, under each state, the busiest threads
# of both processes (where the time goes).
set -euo pipefail

seconds=30
states="rest game minimised video floor"
launcher_env=()
shots=""
launcher=""
stack=""
state=""
update_rate=""
bare_video=""
settings=""
peer=1
threads=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --states) states=$2; shift 2 ;;
    --env) launcher_env+=("$2"); shift 2 ;;
    --screenshots) shots=$2; mkdir -p "$shots"; shift 2 ;;
    --launcher) launcher=$2; shift 2 ;;
    --stack) stack=$2; shift 2 ;;
    --state) state=$2; shift 2 ;;
    --update-rate) update_rate=$2; shift 2 ;;
    --bare-video) bare_video=$2; shift 2 ;;
    --settings) settings=$2; shift 2 ;;
    --no-peer) peer=0; shift ;;
    --threads) threads=1; shift ;;
    *) echo "idle_bench: unknown option '$1'" >&2; exit 2 ;;
  esac
done
[ -x "$launcher" ] && [ -x "$stack" ] && [ -n "$state" ] ||
  { echo "idle_bench: --launcher, --stack and --state are needed" >&2; exit 2; }
for tool in Xvfb metacity xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "idle_bench: $tool is missing (scripts/install-deps.sh --all installs it)" >&2; exit 1; }
done

die() { echo "idle_bench: $*" >&2; exit 1; }
work=$(mktemp -d)
xvfb_pid="" wm_pid="" stack_pid="" launcher_pid="" game_pid=""
video="$state/media/webvideo.mp4"

stop() { # pid
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$game_pid"; stop "$launcher_pid"; stop "$stack_pid"; stop "$wm_pid"; stop "$xvfb_pid"
  # The stack's own video goes back where it was.
  [ ! -f "$work/webvideo.mp4" ] || mv -f "$work/webvideo.mp4" "$video"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- a screen, a window manager and the stack
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || die "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n 1 "$work/display")"
# Without compositing, as a small window manager on an old laptop runs.
metacity --sm-disable --no-composite >"$work/wm.log" 2>&1 &
wm_pid=$!

# The launcher knows the stack by fixed ports; another stack on this machine (a test's) is waited
# for, up to ten minutes.
port_busy() {
  local hex
  for port in 47443 47444 47445 47777; do
    hex=$(printf '%04X' "$port")
    grep -q "^ *[0-9]*: 0100007F:$hex " /proc/net/tcp /proc/net/udp 2>/dev/null && return 0
  done
  return 1
}
for _ in $(seq 600); do port_busy || break; sleep 1; done
port_busy && die "the stack's ports stay taken by another program"

mkdir -p "$state"
rm -f "$state/endpoints.json"
"$stack" serve --state "$state" >"$work/stack.log" 2>&1 &
stack_pid=$!
for _ in $(seq 3000); do
  [ -f "$state/endpoints.json" ] && break
  kill -0 "$stack_pid" 2>/dev/null || die "the stack did not start: $(tail -n 5 "$work/stack.log")"
  sleep 0.1
done
[ -f "$state/endpoints.json" ] || die "the stack did not get ready"
[ -s "$video" ] || die "the stack has no video at $video"

# ---- the launcher
ticks=$(getconf CLK_TCK)

cpu_ticks() { # pid: user + system time so far, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

web_process_of() { # launcher pid: its WebKitWebProcess, at any depth (the sandbox adds one)
  local pid comm parent
  for pid in $(pgrep -x WebKitWebProces 2>/dev/null); do
    parent=$pid
    while [ "$parent" -gt 1 ]; do
      parent=$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$parent/stat" 2>/dev/null || echo 1)
      if [ "$parent" = "$1" ]; then echo "$pid"; return 0; fi
    done
  done
  return 1
}

# As on a machine without Wine: the launcher's warm-up would otherwise make a Wine prefix in each
# fresh home, and that work would run beside the figures.
mkdir -p "$work/no-wine"
printf '#!/bin/sh\nexit 127\n' >"$work/no-wine/wine"
chmod +x "$work/no-wine/wine"

# start_launcher with-video|without-video [animations-off]
start_launcher() {
  local home="$work/home-$RANDOM"
  mkdir -p "$home/config/gtk-3.0"
  if [ "${2:-}" = animations-off ]; then
    printf '[Settings]\ngtk-enable-animations=0\n' >"$home/config/gtk-3.0/settings.ini"
  fi
  if [ "$1" = without-video ]; then
    [ -f "$work/webvideo.mp4" ] || { mv "$video" "$work/webvideo.mp4" && echo "this is not a video" >"$video"; }
  else
    [ ! -f "$work/webvideo.mp4" ] || mv -f "$work/webvideo.mp4" "$video"
  fi
  local from
  from=$(wc -l <"$work/stack.log")
  env "${launcher_env[@]}" PATH="$work/no-wine:$PATH" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    NO_AT_BRIDGE=1 "$launcher" >"$work/launcher.log" 2>&1 &
  launcher_pid=$!
  # Loaded once the page has fetched its background and asked for the player count.
  for _ in $(seq 600); do
    if tail -n +"$((from + 1))" "$work/stack.log" | grep -q '^update GET /media/background.jpg ' &&
      tail -n +"$((from + 1))" "$work/stack.log" | grep -q "^game-server query 'i' .* answered"; then
      break
    fi
    kill -0 "$launcher_pid" 2>/dev/null || die "the launcher ended: $(tail -n 5 "$work/launcher.log")"
    sleep 0.1
  done
  # The splash holds 2.6 s and fades; the first layout and image decoding settle after it.
  sleep 8
  web_pid=$(web_process_of "$launcher_pid") || die "the launcher has no web process"
}

stop_launcher() {
  stop "$launcher_pid"
  launcher_pid=""
}

shoot() { # name
  [ -z "$shots" ] || import -display "$DISPLAY" -window root "$shots/$1.png"
}

thread_ticks() { # pid process-label: a line per thread, "process/thread-name tid ticks"
  local task
  for task in /proc/"$1"/task/*; do
    awk -v p="$2" -v tid="${task##*/}" '{ name = $0; sub(/^[^(]*\(/, "", name); sub(/\) .*$/, "", name)
      sub(/^.*\) /, ""); gsub(/ /, "_", name); print p "/" name, tid, $12 + $13 }' "$task/stat" 2>/dev/null || true
  done
}

# measure LABEL: prints the state's line
measure() {
  local a0 w0 a1 w1 span=${2:-$seconds}
  [ "$threads" = 0 ] || { thread_ticks "$launcher_pid" launcher; thread_ticks "$web_pid" web; } >"$work/threads.0"
  a0=$(cpu_ticks "$launcher_pid")
  w0=$(cpu_ticks "$web_pid")
  sleep "$span"
  a1=$(cpu_ticks "$launcher_pid")
  w1=$(cpu_ticks "$web_pid")
  [ "$threads" = 0 ] || { thread_ticks "$launcher_pid" launcher; thread_ticks "$web_pid" web; } >"$work/threads.1"
  awk -v l="$1" -v a=$((a1 - a0)) -v w=$((w1 - w0)) -v t="$ticks" -v s="$span" 'BEGIN {
    pa = 100 * a / t / s; pw = 100 * w / t / s
    printf "%-34s %8.1f %% %12.1f %% %10.1f %%\n", l, pa, pw, pa + pw }'
  if [ "$threads" = 1 ]; then
    # Threads named alike (a pool's) are summed; the busiest first.
    awk -v t="$ticks" -v s="$span" 'NR == FNR { before[$2] = $3; next }
      { used[$1] += $3 - before[$2] }
      END { for (n in used) if (used[n] > 0) printf "%8.1f %%  %s\n", 100 * used[n] / t / s, n }' \
      "$work/threads.0" "$work/threads.1" | sort -rn | head -n 8 | sed 's/^/    /'
  fi
}

# measure_with_updates LABEL: the state's line, and how often the window's picture changed meanwhile
measure_with_updates() {
  local window updates=""
  if [ -x "$update_rate" ]; then
    window=$(xdotool search --onlyvisible --pid "$launcher_pid" | head -n 1)
    [ -z "$window" ] || { "$update_rate" "$window" "$seconds" >"$work/updates" & updates=$!; }
  fi
  measure "$1"
  if [ -n "$updates" ] && wait "$updates"; then
    read -r per_second pixels <"$work/updates"
    printf "%-34s %s updates/s, %s k pixels/s redrawn\n" "  on screen" "$per_second" "$pixels"
  fi
}

echo "CPU, percent of one core, over $seconds s in each state (launcher: $launcher)"
printf "%-34s %10s %14s %12s\n" "state" "launcher" "web process" "together"

want() { [[ " $states " == *" $1 "* ]]; }

if want rest || want game || want minimised; then
  start_launcher without-video
  shoot at-rest
  if want rest; then
    # The page's decorations move while someone uses it and hold still once it has been left
    # alone for 20 s; the first figure is the moving page, the second the launcher at rest.
    measure "just used, decorations moving" 10
    sleep 6
    measure "at rest"
  fi
  if want game; then
    cp /bin/sleep "$work/gta_sa.exe"
    "$work/gta_sa.exe" 100000 &
    game_pid=$!
    # The launcher's monitor looks once a second.
    sleep 3
    measure "game running"
    stop "$game_pid"
    game_pid=""
    sleep 3
  fi
  if want minimised; then
    window=$(xdotool search --onlyvisible --pid "$launcher_pid" | head -n 1)
    [ -n "$window" ] || die "the launcher has no window"
    xdotool windowminimize --sync "$window"
    xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN || die "the window did not minimise"
    sleep 2
    measure "minimised"
  fi
  stop_launcher
fi

if want video; then
  start_launcher with-video
  shoot video-playing
  # The page's decorations have calmed down by now (20 s without the player): the window
  # changes only where the video plays.
  sleep 14
  measure_with_updates "video playing"
  stop_launcher
  if [ -x "$bare_video" ]; then
    # The video card's size on this screen, as the page lays it out at 1920 x 1080.
    for mode in "" --composited; do
      "$bare_video" "$video" 798 604 $mode >"$work/bare.log" 2>&1 &
      launcher_pid=$!
      sleep 8
      web_pid=$(web_process_of "$launcher_pid") || die "the bare web view has no web process"
      measure_with_updates "video alone, bare web view${mode:+, GL}"
      stop_launcher
    done
  fi
  if [ "$peer" = 1 ]; then
    # The same page and video in Chromium, measured the same way, while the stack still runs.
    if command -v node >/dev/null && [ -f "$settings" ]; then
      if figures=$(node "$(dirname "$0")/video_peer.mjs" --settings "$settings" --seconds "$seconds" 2>"$work/peer.log"); then
        read -r peer_cpu peer_frames <<<"$figures"
        printf "%-34s %35.1f %%\n" "video playing, Chromium (software)" "$peer_cpu"
        printf "%-34s %s video frames/s shown\n" "  on screen" "$peer_frames"
      else
        echo "video playing, Chromium: not measured ($(tail -n 1 "$work/peer.log"))"
      fi
    else
      echo "video playing, Chromium: not measured (node or the page settings are missing)"
    fi
  fi
fi

if want floor; then
  start_launcher without-video animations-off
  measure "floor: at rest, animations off"
  stop_launcher
fi

echo "goals: at rest <= 10 % together; game running and minimised <= 1 % together; video playing <= 25 %"
echo "       together, or the Chromium figure if that is lower"
