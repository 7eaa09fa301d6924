#!/usr/bin/env bash
# Screenshots of the program in a Russian locale: screenshots.sh <dir> [build dir], run under Xvfb:
#   xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/screenshots.sh /tmp/korvata-shots
# Takes main.png, settings.png, box.png (a message box) and filedialog.png with ImageMagick's
# import, driving the windows with xdotool. Keep the pictures out of the repository. Every window
# is waited for (a minute at most, on a busy machine too); one that does not come ends the script
# with a message and no picture of it.
set -euo pipefail
out=${1:?usage: screenshots.sh <dir> [build dir]}
build=${2:-build}
limit=60 # seconds a window may take to appear
mkdir -p "$out"
config=$(mktemp -d)
export LANG=ru_RU.UTF-8 LANGUAGE=ru LC_MESSAGES=ru_RU.UTF-8 XDG_CONFIG_HOME=$config
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
"$build/src/app/korvata" &
pid=$!
trap 'kill $pid 2>/dev/null && wait $pid 2>/dev/null; rm -rf "$config"' EXIT

# The program's windows on screen now, one id a line.
windows() {
  xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true
}

# Waits until the program shows a window that is not among the ids in $1 (one a line); prints its
# id. $2 names the window for the message when it does not come.
await_window() {
  local known=$1 what=$2 id
  for ((tenth = 0; tenth < limit * 10; tenth++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "screenshots.sh: the program ended before $what appeared" >&2
      exit 1
    fi
    id=$(windows | grep -vxF -e "${known:-none}" | tail -1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return
    fi
    sleep 0.1
  done
  echo "screenshots.sh: $what did not appear within $limit s" >&2
  exit 1
}

main=$(await_window "" 'the main window "Korvata v1.7"')
sleep 1 # its first paint
import -window root "$out/main.png"

known=$(windows)
xdotool mousemove --window "$main" 30 42 click 1 # "Настройки" on the tool bar
settings=$(await_window "$known" 'the settings window "Настройки"')
sleep 1
import -window root "$out/settings.png"
eval "$(xdotool getwindowgeometry --shell "$settings")"
xdotool mousemove --window "$settings" $((WIDTH - 60)) $((HEIGHT - 25)) click 1 # "Применить"
sleep 1

known=$(windows)
xdotool mousemove --window "$main" 78 42 click 1 # "Пуск" without recipients: the first check's box
await_window "$known" "the message box of the first check" >/dev/null
sleep 1
import -window root "$out/box.png"
for _ in 1 2 3 4; do xdotool key Return; sleep 0.5; done

known=$(windows)
xdotool mousemove --window "$main" 30 8 click 1 # "Сообщение", then "Загрузить"
menu=$(await_window "$known" 'the menu "Сообщение"')
xdotool key Down Return
await_window "$known"$'\n'"$menu" "the file dialog of \"Загрузить\"" >/dev/null
sleep 1
import -window root "$out/filedialog.png"
xdotool key Escape
echo "screenshots in $out"
