#!/bin/sh
# Splits the root window (2048 x 768) into two monitors side by side, the
# primary one on the right, then runs the command.
xrandr --setmonitor rechts 1024/270x768/200+1024+0 screen >/dev/null &&
  xrandr --setmonitor links 1024/270x768/200+0+0 none >/dev/null || exit 1
exec "$@"
