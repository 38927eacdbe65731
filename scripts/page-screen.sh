# What the launcher's page shows on a 1920x1080 screen, read from the X display: the run command's
# check and the end-to-end tests source this file to know when the page takes input, when the
# name field has the focus and when the page has taken a press of PLAY.

# pixel_rgb X Y: the screen's colour at (X,Y) as "R G B", 0 to 255 each.
pixel_rgb() {
  import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | grep -o '([0-9]*,[0-9]*,[0-9]*' | tr -d '(' | tr ',' ' ' | head -n 1
}

# The page's close button turns red under the pointer once the splash has gone and the page
# takes input; the pointer must be on it (1874,33).
close_button_red() {
  local r g b
  read -r r g b <<<"$(pixel_rgb 1874 33)"
  [ -n "$r" ] && [ "$r" -gt 150 ] && [ "$g" -lt 110 ] && [ "$b" -lt 110 ]
}

# The name field's border turns gold while the field has the focus; (1794,621) is on its right
# edge.
name_field_focused() {
  local r g b
  read -r r g b <<<"$(pixel_rgb 1794 621)"
  [ -n "$r" ] && [ "$r" -gt 200 ] && [ "$g" -gt 140 ] && [ "$b" -lt 90 ]
}

# PLAY is gold while it can be pressed and dark while a PLAY works and for the pause after it;
# (1760,700) is on the button, clear of its label.
play_button_enabled() {
  local r g b
  read -r r g b <<<"$(pixel_rgb 1760 700)"
  [ -n "$r" ] && [ "$r" -gt 200 ] && [ "$g" -gt 100 ] && [ "$b" -lt 90 ]
}
play_button_busy() {
  local r g b
  read -r r g b <<<"$(pixel_rgb 1760 700)"
  [ -n "$r" ] && [ "$r" -lt 120 ] && [ "$g" -lt 120 ] && [ "$b" -lt 120 ]
}

# page_colours: the colours the checks above read, for a failure's report.
page_colours() {
  echo "close button $(pixel_rgb 1874 33), name field border $(pixel_rgb 1794 621), PLAY $(pixel_rgb 1760 700)"
}
