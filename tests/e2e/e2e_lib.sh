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

# The launcher's main window. Its tooltips are windows of the same process with the same title,
# and a keyboard focus given to one of those reaches nothing; they bypass the window manager
# (override-redirect), which the main window never does.
launcher_window() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$launcher_pid" --name '^Solvane Roleplay Launcher$' 2>/dev/null); do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Override Redirect State: no'; then
      echo "$id"
      return 0
    fi
  done
}

# The window that has the keyboard focus, as X sees it.
focused_window() { xdotool getwindowfocus 2>/dev/null || true; }

launcher_has_focus() {
  local main
  main=$(launcher_window)
  [ -n "$main" ] && [ "$(focused_window)" = "$main" ]
}

# focus_launcher: the window manager gives the launcher's window the keyboard focus, as a click on
# it would; once per test, after which nothing but the launcher and the game may take it.
focus_launcher() {
  local main=""
  for _ in $(seq 100); do
    main=$(launcher_window)
    [ -n "$main" ] && xdotool windowactivate --sync "$main" >/dev/null 2>&1 && launcher_has_focus && return 0
    sleep 0.2
  done
  die "cannot give the launcher's window the keyboard focus"
}

# require_launcher_focus WHEN: the launcher still has the keyboard focus, or the test fails
# saying who took it.
require_launcher_focus() {
  launcher_has_focus || die "the launcher lost the keyboard focus $1 (to $(describe_window "$(focused_window)"))"
}

# The window manager the tests' display must have: the player's desktop has one, and without it
# nothing moves the keyboard focus as a desktop does.
require_window_manager() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
    die "no window manager on $DISPLAY (scripts/with-display.sh starts a virtual screen with one)"
}

# describe_window ID: the window's id, title and the process that owns it.
describe_window() {
  local id=$1 pid name args=""
  [ -n "$id" ] || { echo "no window"; return 0; }
  name=$(xdotool getwindowname "$id" 2>/dev/null || true)
  pid=$(xdotool getwindowpid "$id" 2>/dev/null || true)
  [ -z "$pid" ] || args=$(ps -o args= -p "$pid" 2>/dev/null | cut -c1-100 || true)
  printf '%s "%s" pid %s %s\n' "$id" "$name" "${pid:-?}" "$args"
}

# display_state: the keyboard focus and every mapped window, with its process.
display_state() {
  local id
  echo "keyboard focus: $(describe_window "$(focused_window)")"
  echo "mapped windows, bottom to top:"
  for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    echo "  $(describe_window "$id")"
  done
}

# start_display_journal FILE: until the test ends, notes in FILE, with the time, every change of
# the keyboard focus and of the set of mapped windows (two small queries five times a second).
journal_pid=""
start_display_journal() {
  local file=$1
  (
    last=""
    while :; do
      now="$(focused_window) / $(xdotool search --onlyvisible --name '' 2>/dev/null | tr '\n' ' ')"
      if [ "$now" != "$last" ]; then
        { echo "--- $(date +%T.%N | cut -c1-12)"; display_state; } >>"$file" 2>&1
        last=$now
      fi
      sleep 0.2
    done
  ) &
  journal_pid=$!
}
stop_display_journal() {
  [ -n "$journal_pid" ] || return 0
  kill "$journal_pid" 2>/dev/null || true
  wait "$journal_pid" 2>/dev/null || true
  journal_pid=""
}

# save_display_state NAME: for a failure, the display's state in ARTIFACTS/NAME-display.txt and a
# screenshot in ARTIFACTS/NAME.png; the gist of it is printed too, since CI keeps only the output.
save_display_state() {
  [ -n "${DISPLAY:-}" ] || return 0
  {
    echo "page: $(page_colours)"
    echo "pointer: $(xdotool getmouselocation 2>/dev/null)"
    grabs
    display_state
  } >"$artifacts/$1-display.txt" 2>&1 || true
  head -n 4 "$artifacts/$1-display.txt" | sed 's/^/  /' >&2
  import -window root "$artifacts/$1.png" 2>/dev/null || true
  save_process_stacks "$artifacts/$1-stacks.txt"
}

# grabs: whether another client holds the pointer or the keyboard, found by asking for each grab
# and letting it go at once. A held pointer grab takes every click and move from the launcher
# while its window keeps the keyboard focus.
grabs() {
  python3 - <<'PYTHON'
import ctypes
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                           ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
for f in (x.XUngrabPointer, x.XUngrabKeyboard):
    f.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(None)
if not display:
    raise SystemExit('grabs: no display')
root = x.XDefaultRootWindow(display)
names = {0: 'free', 1: 'held by another client', 2: 'invalid time', 3: 'not viewable', 4: 'frozen by another client'}
pointer = x.XGrabPointer(display, root, 0, 0, 1, 1, 0, 0, 0)
if pointer == 0:
    x.XUngrabPointer(display, 0)
keyboard = x.XGrabKeyboard(display, root, 0, 1, 1, 0)
if keyboard == 0:
    x.XUngrabKeyboard(display, 0)
x.XSync(display, 0)
print(f'pointer grab: {names.get(pointer, pointer)}; keyboard grab: {names.get(keyboard, keyboard)}')
PYTHON
}

# save_process_stacks FILE: the threads' stacks of the launcher and of the processes it started
# (the web view's), so that a page that stops taking input shows where each process waits.
save_process_stacks() {
  local pid
  [ -n "${launcher_pid:-}" ] && kill -0 "$launcher_pid" 2>/dev/null && command -v gdb >/dev/null || return 0
  for pid in "$launcher_pid" $(pgrep -P "$launcher_pid" -f WebKit 2>/dev/null); do
    echo "=== $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    timeout 60 gdb -batch -nx -p "$pid" -ex 'thread apply all bt 25' 2>&1 | grep -v -e '^\[New LWP' -e '^warning:'
  done >"$1" 2>&1 || true
}

# Retries a test makes, counted and reported whether it passes or fails.
retry_report() { # NAME
  local line="retries: PLAY pressed again $play_clicks_again times, name field clicked again $field_clicks times, copy of the name field pressed again $copy_presses times"
  mkdir -p "$artifacts" && echo "$line" >"$artifacts/$1-retries.txt" || true
  say "$line"
}

# shellcheck source=scripts/page-screen.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/page-screen.sh"

# name_field_holds NAME: copies the name field's text through the clipboard and compares. The
# clipboard first holds a stand-in, whose owner stays until the launcher takes the clipboard (and
# is ended here otherwise), so a copy that never happened cannot pass. The page takes keys in
# order, so the copy comes after every key typed before it; on a loaded machine the page was seen
# taking seconds a key (keys arrived, in order, half a minute late; the sanitizer build beside the
# Windows build, over a minute), so the clipboard is read until the launcher's copy is there, two
# minutes at most, rather than typing again, which would only add keys behind the late ones.
# Select-all and copy are pressed again every 20 s while the stand-in stays: that types nothing
# into the field, and a copy lost to that load once left a test reading an empty clipboard. Each
# press again is counted with the retries.
copy_presses=0
name_field_holds() {
  local held="" stand_in='(nothing copied)' end next owner
  printf '%s' "$stand_in" | xclip -selection clipboard -quiet -i >/dev/null 2>&1 &
  owner=$!
  for _ in $(seq 50); do
    [ "$(timeout 5 xclip -selection clipboard -o 2>/dev/null)" = "$stand_in" ] && break
    sleep 0.1
  done
  xdotool key ctrl+a ctrl+c
  end=$((SECONDS + 120))
  next=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$end" ]; do
    sleep 0.25
    held=$(timeout 5 xclip -selection clipboard -o 2>/dev/null || true)
    [ -z "$held" ] || [ "$held" = "$stand_in" ] || break
    if [ "$SECONDS" -ge "$next" ]; then
      copy_presses=$((copy_presses + 1))
      say "nothing copied yet; pressing select-all and copy again"
      xdotool key ctrl+a ctrl+c
      next=$((SECONDS + 20))
    fi
  done
  kill "$owner" 2>/dev/null || true
  wait "$owner" 2>/dev/null || true
  [ "$held" = "$1" ] && return 0
  say "the name field holds '$held', not '$1'"
  return 1
}

# focus_name_field: clicks into the name field as a person does, the pointer coming to rest on
# it first (a click that arrives together with the move can be taken where the pointer was
# before), and waits for the field to show the focus, so that no key is typed into nothing. A
# click the page has not shown within 30 s is made again, twice at most, and counted: a click
# after a close button's hover was once seen lost on a loaded machine (every key after it went
# nowhere, and the copy found nothing to copy).
field_clicks=0
focus_name_field() {
  local try end
  for try in 1 2 3; do
    click_at_rest 1569 621 1570 622
    end=$((SECONDS + 30))
    until name_field_focused; do
      [ "$SECONDS" -lt "$end" ] || break
      sleep 0.2
    done
    name_field_focused && return 0
    field_clicks=$((field_clicks + 1))
    say "the name field shows no focus 30 s after a click (try $try); clicking again"
  done
  die "the name field never showed the focus after three clicks"
}

# type_keys NAME [KEY_PAUSE]: types into the name field in the panel on the right, one key at a
# time as a person types, with the launcher holding the keyboard focus.
type_keys() {
  local name=$1 pause=${2:-0.15} i
  require_launcher_focus "before the name was typed"
  focus_name_field
  xdotool key ctrl+a BackSpace
  for ((i = 0; i < ${#name}; i++)); do
    xdotool type "${name:i:1}"
    sleep "$pause"
  done
}

# type_name NAME [KEY_PAUSE]: types NAME and reads the field back. A name that did not arrive
# whole fails the test: a player would have lost the keys.
type_name() {
  type_keys "$@"
  name_field_holds "$1" || die "the name field did not hold '$1' after it was typed once"
  require_launcher_focus "while the name was typed"
}

# press_play: presses PLAY once it can be pressed (a later PLAY waits for the gold of the pause
# after the previous one) until the page shows that it took the press.
press_play() {
  wait_for 60 "PLAY ready to be pressed" play_button_enabled
  click_play_until_taken || die "the page showed no PLAY taken after three clicks"
}

# version_checks STACK_LOG: how many PLAYs the stack has seen (each starts with a version check).
version_checks() { grep -c '^update GET /PC-Update1.5/version_gta.txt' "$1" || true; }

# play_once STACK_LOG: presses PLAY until the page takes it; the stack must then see that PLAY's
# version check, its first request.
play_once() {
  local log=$1 before end
  before=$(version_checks "$log")
  press_play
  say "seen: the page took PLAY"
  end=$((SECONDS + 60))
  while [ "$(version_checks "$log")" -le "$before" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
  [ "$(version_checks "$log")" -gt "$before" ] || die "the page took PLAY, but the stack saw no version check within 60 s"
  say "seen: the version check of PLAY"
}

# first_play STACK_LOG NAME [KEY_PAUSE]: types NAME, reads it back and presses PLAY.
first_play() {
  type_name "$2" "${3:-0.15}"
  play_once "$1"
}

click_close() {
  xdotool mousemove 1873 33 mousemove 1874 33 click 1
}
