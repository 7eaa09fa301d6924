#!/usr/bin/env bash
# Screenshots of the program in a Russian locale: screenshots.sh <dir> [build dir], run under Xvfb:
#   xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/screenshots.sh /tmp/korvata-shots
# Takes main.png, settings.png, box.png (a message box) and filedialog.png with ImageMagick's
# import, driving the windows with xdotool. Keep the pictures out of the repository.
set -euo pipefail
out=${1:?usage: screenshots.sh <dir> [build dir]}
build=${2:-build}
mkdir -p "$out"
export LANG=ru_RU.UTF-8 LANGUAGE=ru LC_MESSAGES=ru_RU.UTF-8 XDG_CONFIG_HOME=$(mktemp -d)
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
"$build/src/app/korvata" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 6
main=$(xdotool search --name "Korvata v1.7" | head -1)
import -window root "$out/main.png"
xdotool mousemove --window "$main" 30 42 click 1 # "Настройки" on the tool bar
sleep 2
import -window root "$out/settings.png"
settings=$(xdotool search --name "Настройки" | tail -1)
eval "$(xdotool getwindowgeometry --shell "$settings")"
xdotool mousemove --window "$settings" $((WIDTH - 60)) $((HEIGHT - 25)) click 1 # "Применить"
sleep 1
xdotool mousemove --window "$main" 78 42 click 1 # "Пуск" without recipients: the first check's box
sleep 2
import -window root "$out/box.png"
for _ in 1 2 3 4; do xdotool key Return; sleep 0.5; done
xdotool mousemove --window "$main" 30 8 click 1 # "Сообщение", then "Загрузить"
sleep 1
xdotool key Down Return
sleep 2
import -window root "$out/filedialog.png"
xdotool key Escape
echo "screenshots in $out"
