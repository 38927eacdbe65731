# Helpers shared by the end-to-end scripts, which drive the real launcher window on the X display
# at 1920x1080. A script sources this file after defining say MESSAGE and die MESSAGE, and sets
# launcher_pid once the launcher runs.

# stop PID: ends a process, politely first.
stop() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, or fails the test.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || die "no $what within ${seconds}s"
    sleep 0.1
  done
  say "seen: $what"
}

# require_free_ports PORT...: the local stack's fixed ports must be free.
require_free_ports() {
  local port
  for port in "$@"; do
    if grep -q ":$(printf '%04X' "$port") .* 0A " /proc/net/tcp 2>/dev/null; then
      die "port $port is taken: stop the local stack (scripts/run.sh) before this test"
    fi
  done
}

# Without a window manager nothing gives the window the keyboard focus but this. The window is
# looked up afresh: a slow start (sanitizer builds) can replace the first one found.
focus_launcher() {
  local found
  for _ in $(seq 100); do
    for found in $(xdotool search --onlyvisible --pid "$launcher_pid" 2>/dev/null); do
      if xdotool windowfocus --sync "$found" 2>/dev/null; then
        return 0
      fi
    done
    sleep 0.2
  done
  die "cannot give the launcher's window the keyboard focus"
}

# The page's close button turns red under the pointer once the splash has gone and the page
# takes input.
close_button_ready() {
  xdotool mousemove 1873 33 mousemove 1874 33
  local rgb r g b
  rgb=$(import -window root -crop 1x1+1874+33 -depth 8 txt:- 2>/dev/null | grep -o '([0-9]*,[0-9]*,[0-9]*' | tr -d '(')
  IFS=, read -r r g b <<<"$rgb"
  [ -n "$r" ] && [ "$r" -gt 150 ] && [ "$g" -lt 110 ] && [ "$b" -lt 110 ]
}

# name_field_holds NAME: copies the name field's text through the clipboard and compares. The
# clipboard first holds a stand-in (served once, so nothing of it is left running), so a copy that
# never happened cannot pass. Under load the copy reaches the clipboard a good while after the
# keys; the clipboard is read until the launcher's copy is there, ten seconds at most.
name_field_holds() {
  local held="" stand_in='(nothing copied)' end
  printf '%s' "$stand_in" | xclip -selection clipboard -loops 1 -i >/dev/null 2>&1
  focus_launcher
  xdotool key ctrl+a ctrl+c
  end=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$end" ]; do
    sleep 0.25
    held=$(timeout 5 xclip -selection clipboard -o 2>/dev/null || true)
    [ -z "$held" ] || [ "$held" = "$stand_in" ] || break
  done
  [ "$held" = "$1" ] && return 0
  say "the name field holds '$held', not '$1'"
  return 1
}

# type_name NAME [KEY_PAUSE]: types into the name field in the panel on the right, one key at a
# time (a whole word in one call lost keys in the web view here), and reads the field back. Under
# load a key now and then never reaches the page (once everything from a shifted "_" on), so a
# name that did not arrive whole is typed again, three times at most.
type_name() {
  local name=$1 pause=${2:-0.15} i try
  for try in 1 2 3; do
    focus_launcher
    xdotool mousemove 1569 621 click 1
    sleep 0.3
    # Whatever an earlier try left in the field goes first.
    xdotool key ctrl+a BackSpace
    for ((i = 0; i < ${#name}; i++)); do
      # The window gets the keyboard focus again before every key (the field keeps its own).
      focus_launcher
      xdotool type "${name:i:1}"
      sleep "$pause"
    done
    name_field_holds "$name" && return 0
  done
  die "the name field never held '$name'"
}

# The pointer moves onto the button before the click: a click without any motion, right after a
# window above the launcher's (the game's) went away, can reach the page before it knows the
# pointer is there.
press_play() {
  xdotool mousemove 1550 695 mousemove 1556 699 click 1
}

# version_checks STACK_LOG: how many PLAYs the stack has seen (each starts with a version check).
version_checks() { grep -c '^update GET /PC-Update1.5/version_gta.txt' "$1" || true; }

# play_seen STACK_LOG [NAME [KEY_PAUSE]]: presses PLAY (after typing NAME, when given) until the
# stack sees the PLAY. On an X server without a window manager, under load, a click or the keys
# now and then never reach the page; a try that shows nothing within 15 s is made afresh, name and
# all, twice at most.
play_seen() {
  local log=$1 name=${2:-} pause=${3:-0.15} before try end
  before=$(version_checks "$log")
  for try in 1 2 3; do
    [ -z "$name" ] || type_name "$name" "$pause"
    press_play
    end=$((SECONDS + 15))
    while [ "$(version_checks "$log")" -le "$before" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
    if [ "$(version_checks "$log")" -gt "$before" ]; then
      say "seen: the version check of PLAY"
      return 0
    fi
    say "PLAY not seen at the stack (try $try); trying again"
  done
  die "no PLAY reached the stack in three tries"
}

click_close() {
  xdotool mousemove 1873 33 mousemove 1874 33 click 1
}
