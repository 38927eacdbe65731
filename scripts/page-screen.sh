# What the launcher's page shows on a 1920x1080 screen, read from the X display: the run command's
# check, the end-to-end tests and the package install test source this file to know when the page
# takes input, when the name field has the focus and when the page has taken a press of PLAY.

# pixel_rgb X Y: the screen's colour at (X,Y) as "R G B", 0 to 255 each.
pixel_rgb() {
  import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | grep -o '([0-9]*,[0-9]*,[0-9]*' | tr -d '(' | tr ',' ' ' | head -n 1
}

# pixel_matches X Y TEST: the colour at (X,Y) passes TEST, an arithmetic expression of r, g and b.
pixel_matches() {
  local r g b
  read -r r g b <<<"$(pixel_rgb "$1" "$2")"
  [ -n "$r" ] && (($3))
}

# The page's close button turns red under the pointer once the splash has gone and the page
# takes input; the pointer must be on it (1874,33). close_button_ready puts it there first.
close_button_red() { pixel_matches 1874 33 'r > 150 && g < 110 && b < 110'; }
close_button_ready() {
  xdotool mousemove 1873 33 mousemove 1874 33 >/dev/null 2>&1
  close_button_red
}

# The name field's border turns gold while the field has the focus; (1794,621) is on its right
# edge.
name_field_focused() { pixel_matches 1794 621 'r > 200 && g > 140 && b < 90'; }

# PLAY is gold while it can be pressed and dark while a PLAY works and for the pause after it;
# (1760,700) is on the button, clear of its label.
play_button_enabled() { pixel_matches 1760 700 'r > 200 && g > 100 && b < 90'; }
play_button_busy() { pixel_matches 1760 700 'r < 120 && g < 120 && b < 120'; }

# click_at_rest X1 Y1 X2 Y2: a person's click at (X2,Y2): the pointer moves near, rests, moves onto
# the spot and rests again before the click. A click that arrives together with a move can be
# taken where the pointer was before.
click_at_rest() {
  xdotool mousemove "$1" "$2"
  sleep 0.3
  xdotool mousemove "$3" "$4"
  sleep 0.3
  xdotool click 1
}

# click_play_until_taken: clicks PLAY as a person does and waits until the page shows that it took
# the press (the gold button turns dark); fails when it showed none after three clicks. The caller
# defines say MESSAGE. The pointer rests on the button before the click. On a loaded machine
# the page was seen taking keys half a minute late, and a click queues behind them, so the page
# has two minutes to show the press. A click that it has not shown after 30 s is made again,
# twice at most, and counted in play_clicks_again: a click right after the game's window went
# away was seen never to reach the page. The page ignores a press of the dark button, so a late
# first click and the one after it cannot start two PLAYs.
play_clicks_again=0
click_play_until_taken() {
  local try end
  for try in 1 2 3; do
    click_at_rest 1550 695 1556 699
    end=$((SECONDS + (try == 3 ? 60 : 30)))
    until play_button_busy; do
      [ "$SECONDS" -lt "$end" ] || break
      sleep 0.2
    done
    play_button_busy && return 0
    [ "$try" = 3 ] && break
    play_clicks_again=$((play_clicks_again + 1))
    say "the page shows no PLAY 30 s after a click (try $try); clicking again"
  done
  return 1
}

# page_colours: the colours the checks above read, for a failure's report.
page_colours() {
  echo "close button $(pixel_rgb 1874 33), name field border $(pixel_rgb 1794 621), PLAY $(pixel_rgb 1760 700)"
}
