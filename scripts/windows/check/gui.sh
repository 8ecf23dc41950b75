#!/bin/bash
# The window's check under wine, on X servers of its own without a window
# manager: the disclaimer accepted by a click while the program's folder takes
# no new file (so the record must go to %LOCALAPPDATA%\Norvelle\), the main
# window, a run over a small workbook served from 127.0.0.1 to its completion
# dialog, then the window again at 150 % (LogPixels 144) on a 1920x1080 screen.
# Expects WINEPREFIX (ready, zh_CN), RELEASE_DIR, CHECK_WORK, SCREENSHOT_DIR.
# Exits 0 on pass, else 1 with one line on stderr.
set -u

fail() {
    # The screen as it was, for the one who reads the reason.
    [ -n "${XVFB_PID:-}" ] && [ -n "${WORK:-}" ] && import -window root "$WORK/failure.png" 2>/dev/null
    echo "gui: $*" >&2
    exit 1
}

for name in WINEPREFIX RELEASE_DIR CHECK_WORK SCREENSHOT_DIR; do
    [ -n "${!name:-}" ] || fail "$name is not set"
done
[ -f "$RELEASE_DIR/norvelle.exe" ] || fail "no norvelle.exe in $RELEASE_DIR"

# Root writes into a folder without write permission: the folder only refuses
# the record when this script, and the wine server it starts, run without that
# override.
if [ "$(id -u)" = 0 ] && [ -z "${NORVELLE_GUI_UNPRIVILEGED:-}" ]; then
    command -v setpriv >/dev/null 2>&1 || fail "setpriv is missing (util-linux)"
    # A running server would open files with root's full rights.
    timeout 60 wineserver -w 2>/dev/null || fail "the prefix's wine server did not end within 60 s"
    NORVELLE_GUI_UNPRIVILEGED=1 exec setpriv --inh-caps=-dac_override,-dac_read_search \
        --bounding-set=-dac_override,-dac_read_search bash "$0" "$@"
    fail "setpriv did not start"
fi

for tool in wine winepath wineserver Xvfb xdotool import /usr/bin/python3; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing"
done
/usr/bin/python3 -c 'import PIL, openpyxl' 2>/dev/null || fail "python3-pil and python3-openpyxl are needed"

WORK="$CHECK_WORK/gui"
rm -rf "$WORK"
mkdir -p "$WORK" "$SCREENSHOT_DIR"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
export WINEDEBUG="${WINEDEBUG:--all}"
# A crash then writes its backtrace to the program's output instead of opening
# a dialog that nobody closes.
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
# The run fetches from 127.0.0.1 only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*' NO_PROXY='*'
PY=/usr/bin/python3

XVFB_PID=
APP_PID=
HTTP_PID=
RELEASE_MODE="$(stat -c %a "$RELEASE_DIR")"
DPI_KEYS=('HKCU\Control Panel\Desktop' 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts')
DPI_SAVED=()
stop_app() {
    if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
        kill "$APP_PID" 2>/dev/null
        wait "$APP_PID" 2>/dev/null
    fi
    APP_PID=
}
stop_xvfb() {
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
    XVFB_PID=
}
restore_dpi() {
    local i
    for i in "${!DPI_SAVED[@]}"; do
        if [ "${DPI_SAVED[$i]}" = none ]; then
            wine reg delete "${DPI_KEYS[$i]}" /v LogPixels /f >/dev/null 2>&1
        else
            wine reg add "${DPI_KEYS[$i]}" /v LogPixels /t REG_DWORD /d "${DPI_SAVED[$i]}" /f >/dev/null 2>&1
        fi
    done
    DPI_SAVED=()
}
cleanup() {
    stop_app
    restore_dpi
    [ -n "$HTTP_PID" ] && kill "$HTTP_PID" 2>/dev/null && wait "$HTTP_PID" 2>/dev/null
    stop_xvfb
    chmod "$RELEASE_MODE" "$RELEASE_DIR" 2>/dev/null
    # The next check starts a wine server of its own, with its own rights.
    timeout 60 wineserver -w 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

source "$(dirname "${BASH_SOURCE[0]}")/poll.sh"

start_xvfb() {
    stop_xvfb
    rm -f "$WORK/display"
    Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$WORK/display" >>"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    wait_for 20 test -s "$WORK/display" || fail "Xvfb did not start at $1"
    export DISPLAY=":$(head -n 1 "$WORK/display")"
}

start_app() {
    (cd "$WORK" && exec wine "$RELEASE_DIR/norvelle.exe") >>"$WORK/norvelle.out" 2>&1 &
    APP_PID=$!
}

# The first visible window whose title matches $1, into WINDOW.
find_window() {
    WINDOW="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)"
    [ -n "$WINDOW" ]
}
no_window() { ! xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }
# The line wine prints when the program crashes, if it did.
crash_line() { grep -a -m 1 'Unhandled' "$WORK/norvelle.out" 2>/dev/null | tr -d '\r'; }
await_window() {
    local title="$1"
    shown_or_gone() { find_window "$title" || app_gone; }
    wait_for "$2" shown_or_gone
    if ! find_window "$title"; then
        [ -z "$(crash_line)" ] || fail "norvelle.exe crashed before showing '$title': $(crash_line) (see $WORK/norvelle.out)"
        app_gone && fail "norvelle.exe ended before showing '$title' (see $WORK/norvelle.out)"
        fail "no window '$title' within $2 s"
    fi
    # Time to paint: wine maps the window before Qt draws into it.
    sleep 2
}
# X, Y, WIDTH, HEIGHT of WINDOW on the screen: without a window manager the
# X window is the client area.
window_geometry() { eval "$(xdotool getwindowgeometry --shell "$WINDOW")"; }

shot() { import -window root "$1" || fail "import could not take $1"; }

# Pixel questions about a screenshot, answered in screen coordinates.
locate() { "$PY" - "$@" <<'PY'
import sys
from PIL import Image, ImageChops

what, path = sys.argv[1], sys.argv[2]
x0, y0, x1, y1 = (int(v) for v in sys.argv[3:7])
img = Image.open(path).convert("RGB")
px = img.load()

def near(p, rgb, tol):
    return all(abs(a - b) <= tol for a, b in zip(p, rgb))

def centre(points):
    if len(points) < 20:
        sys.exit(1)
    xs = sorted(p[0] for p in points); ys = sorted(p[1] for p in points)
    print(xs[len(xs) // 2], ys[len(ys) // 2])

if what == "colour":  # the median point of pixels of one colour (a red text, a green button)
    rgb = tuple(int(sys.argv[7][i:i + 2], 16) for i in (0, 2, 4))
    centre([(x, y) for y in range(y0, y1) for x in range(x0, x1) if near(px[x, y], rgb, int(sys.argv[8]))])
elif what == "darkened":  # the widget above row $8 whose pixels grew dark between two shots (a text enabled)
    before = Image.open(sys.argv[7]).convert("RGB").load()
    bottom = min(y1, int(sys.argv[8]))
    dark = [(x, y) for y in range(y0, bottom) for x in range(x0, x1)
            if sum(before[x, y]) - sum(px[x, y]) > 150]
    if len(dark) < 10:
        sys.exit(1)
    # Columns of dark points, split where a gap of 12 columns or more falls (one button each).
    columns = sorted({x for x, _ in dark})
    groups, start = [], columns[0]
    for a, b in zip(columns, columns[1:] + [None]):
        if b is None or b - a >= 12:
            groups.append((start, a)); start = b
    left, right = max(groups, key=lambda g: sum(g[0] <= x <= g[1] for x, _ in dark))
    ys = [y for x, y in dark if left <= x <= right]
    print((left + right) // 2, (min(ys) + max(ys)) // 2, right - left, max(ys) - min(ys))
elif what == "field":  # the first line edit below the top button: its right end and middle row
    # A line edit is the first long even run (its border) that starts right of a
    # label, at least $7 rows down; frames and the top button start at the margin.
    def close(p, q, tol=8):
        return all(abs(u - v) <= tol for u, v in zip(p, q))
    for y in range(y0 + int(sys.argv[7]), y1 - 40):
        bg = px[x0 + 2, y]
        x = x0 + 60
        while x < x1:
            c, start = px[x, y], x
            while x < x1 and close(px[x, y], c):
                x += 1
            # A box's top edge also runs down at its left end (a group box's
            # line beyond its title does not).
            if (x - start >= 150 and not close(c, bg, 20) and start > x0 + 60
                    and all(close(px[start, y + k], c) for k in range(1, 9))):
                middle = (start + x) // 2
                bottom = next((yy for yy in range(y + 3, min(y + 120, y1)) if close(px[middle, yy], c)), None)
                if bottom is not None:
                    print(x - 1, (y + bottom) // 2)
                    sys.exit(0)
            x = max(x, start + 1)
    sys.exit(1)
PY
}

click() {
    xdotool mousemove --sync "$1" "$2" && sleep 0.3 && xdotool click 1 && sleep 0.5
}

# --- the workbook and its images, served from 127.0.0.1 ---
mkdir -p "$WORK/图片" "$WORK/工作簿 目录"
WORKBOOK="$WORK/工作簿 目录/商品 图片.xlsx"
"$PY" - "$WORK/图片" <<'PY' || fail "could not make the test images"
import sys
from PIL import Image
for i, colour in enumerate(["#d9534f", "#5cb85c", "#428bca"], 1):
    Image.new("RGB", (240, 160), colour).save(f"{sys.argv[1]}/{i}.png")
PY
"$PY" - "$WORK/图片" "$WORK/http-port" >"$WORK/http.log" 2>&1 <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
HTTP_PID=$!
wait_for 20 test -s "$WORK/http-port" || fail "the image server did not start"
PORT="$(cat "$WORK/http-port")"
"$PY" - "$WORKBOOK" "$PORT" <<'PY' || fail "could not make the test workbook"
import sys
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws.title = "商品"
ws.append(["商品名称", "图片"])
for i in range(1, 4):
    ws.append([f"商品 {i}", f"http://127.0.0.1:{sys.argv[2]}/{i}.png"])
wb.save(sys.argv[1])
PY

# --- a first start, the program's folder refusing new files ---
LOCAL_WINDOWS="$(timeout 60 wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r' | tail -n 1)"
LOCAL="$(winepath -u "$LOCAL_WINDOWS" 2>/dev/null)"
[ -n "$LOCAL" ] && [ -d "$LOCAL" ] || fail "cannot find %LOCALAPPDATA% in the prefix"
USER_RECORD="$LOCAL/Norvelle/disclaimer_config.json"
BESIDE_RECORD="$RELEASE_DIR/disclaimer_config.json"
rm -f "$USER_RECORD" "$BESIDE_RECORD"
chmod a-w "$RELEASE_DIR" || fail "cannot make $RELEASE_DIR read-only"
# The check means nothing if wine can still write there.
release_windows="$(winepath -w "$RELEASE_DIR")"
timeout 60 wine cmd /c "echo probe>\"$release_windows\\probe.tmp\"" >/dev/null 2>&1
if [ -e "$RELEASE_DIR/probe.tmp" ]; then
    chmod u+w "$RELEASE_DIR" && rm -f "$RELEASE_DIR/probe.tmp"
    fail "wine still writes into the read-only $RELEASE_DIR"
fi

start_xvfb 1366x768
start_app
await_window '^免责声明$' 180
window_geometry
shot "$SCREENSHOT_DIR/windows-disclaimer-1366x768.png"
cp "$SCREENSHOT_DIR/windows-disclaimer-1366x768.png" "$WORK/disclaimer-before.png"

# The check box is the dialog's last row and its text the only red there (the
# warning icon's orange is far above); a click on a check box's text ticks it.
read -r box_x box_y < <(locate colour "$WORK/disclaimer-before.png" "$X" $((Y + HEIGHT > 120 ? Y + HEIGHT - 120 : Y)) \
    $((X + WIDTH)) $((Y + HEIGHT)) E74C3C 45) ||
    fail "cannot find the check box (red text) in the disclaimer"
click "$box_x" "$box_y"
shot "$WORK/disclaimer-ticked.png"
# Ticking enables 同意: above the check box's row its text is what turns dark.
if read -r accept_x accept_y accept_w accept_h < <(locate darkened "$WORK/disclaimer-ticked.png" "$X" "$Y" \
        $((X + WIDTH)) $((Y + HEIGHT)) "$WORK/disclaimer-before.png" $((box_y - 14))) &&
    [ "$accept_w" -ge 8 ] && [ "$accept_w" -le 200 ] && [ "$accept_h" -le 60 ]; then
    click "$accept_x" "$accept_y"
else
    # The enabled button looks no different: the default button takes Return.
    echo "gui: the accept button could not be told from its picture; pressed Return instead"
    xdotool windowfocus --sync "$WINDOW" key Return
fi
wait_for 30 no_window '^免责声明$' || fail "the disclaimer did not close after ticking the box and clicking 同意"
await_window '^Norvelle v' 120

[ -f "$USER_RECORD" ] || fail "no acceptance record in %LOCALAPPDATA%\\Norvelle\\ ($USER_RECORD)"
grep -q '"disclaimer_accepted": true' "$USER_RECORD" || fail "the record $USER_RECORD holds no acceptance"
[ ! -e "$BESIDE_RECORD" ] || fail "a record was written beside the read-only program"

window_geometry
shot "$SCREENSHOT_DIR/windows-window-1366x768.png"
# The window must fit the screen it opened on.
[ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le 1366 ] && [ $((Y + HEIGHT)) -le 768 ] ||
    fail "the main window (${WIDTH}x${HEIGHT} at $X,$Y) does not fit the 1366x768 screen"

# --- a run: 浏览... right of the first field, a typed path, 开始 ---
# Below the 60-pixel 使用教程 button and its margins.
read -r field_right field_y < <(locate field "$SCREENSHOT_DIR/windows-window-1366x768.png" "$X" "$Y" \
    $((X + WIDTH)) $((Y + HEIGHT)) 75) || fail "cannot find the workbook field in the main window"
click $((field_right + 35)) "$field_y"
await_window '^选择Excel文件$' 60
xdotool windowfocus --sync "$WINDOW"
# The dialog opens with its file-name box focused.
xdotool type --delay 30 "$(winepath -w "$WORKBOOK")"
xdotool key Return
wait_for 30 no_window '^选择Excel文件$' || fail "the file dialog did not take the typed path"
find_window '^Norvelle v' || fail "the main window is gone after the file dialog"
window_geometry
# On this screen the contents scroll and 开始 may lie below: the wheel over
# the left margin (no widget there to take it) scrolls to the end.
xdotool mousemove --sync $((X + 3)) $((Y + HEIGHT / 2)) click --repeat 20 --delay 50 5
sleep 1
shot "$WORK/chosen.png"
read -r start_x start_y < <(locate colour "$WORK/chosen.png" "$X" "$Y" $((X + WIDTH)) $((Y + HEIGHT)) 4CAF50 12) ||
    fail "cannot find the 开始 button (green) in the main window"
click "$start_x" "$start_y"
run_ended() { find_window '^处理完成$' || find_window '^处理失败$' || app_gone; }
wait_for 180 run_ended
[ -z "$(crash_line)" ] || fail "norvelle.exe crashed during the run: $(crash_line) (see $WORK/norvelle.out)"
app_gone && fail "norvelle.exe ended during the run (see $WORK/norvelle.out)"
run_ended || fail "the run reached neither its completion nor its failure dialog within 180 s"
xdotool getwindowname "$WINDOW" | grep -q '处理失败' && {
    shot "$WORK/failure.png"
    fail "the run failed (see $WORK/failure.png and %LOCALAPPDATA%\\Norvelle\\norvelle.log)"
}
sleep 2
shot "$SCREENSHOT_DIR/windows-done-1366x768.png"

result="$(find "$WORK/工作簿 目录" -name '商品 图片_处理完成_*.xlsx' | head -n 1)"
[ -n "$result" ] || fail "the run made no workbook in $WORK/工作簿 目录"
pictures="$("$PY" -c 'import sys, zipfile; print(sum(n.startswith("xl/media/") for n in zipfile.ZipFile(sys.argv[1]).namelist()))' "$result")"
[ "$pictures" = 3 ] || fail "the new workbook holds $pictures pictures, not 3"

# Escape is the completion dialog's 取消; then a close request for the window.
xdotool windowfocus --sync "$WINDOW" key Escape
wait_for 20 no_window '^处理完成$' || fail "the completion dialog did not close on Escape"
timeout 60 wine taskkill /im norvelle.exe >/dev/null 2>&1
program_ended() { ! kill -0 "$APP_PID" 2>/dev/null; }
wait_for 30 program_ended || fail "norvelle.exe did not end when asked to close"
wait "$APP_PID" 2>/dev/null
APP_PID=

# --- 150 %: LogPixels 144 on a 1920x1080 screen ---
for i in "${!DPI_KEYS[@]}"; do
    old="$(wine reg query "${DPI_KEYS[$i]}" /v LogPixels 2>/dev/null | tr -d '\r' |
        sed -n 's/^ *LogPixels \{1,\}REG_DWORD \{1,\}//p')"
    DPI_SAVED[$i]="${old:-none}"
    wine reg add "${DPI_KEYS[$i]}" /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 ||
        fail "cannot set LogPixels in ${DPI_KEYS[$i]}"
done
start_xvfb 1920x1080
start_app
await_window '^Norvelle v' 180
window_geometry
shot "$SCREENSHOT_DIR/windows-window-1920x1080-150.png"
[ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le 1920 ] && [ $((Y + HEIGHT)) -le 1080 ] ||
    fail "at 150 % the main window (${WIDTH}x${HEIGHT} at $X,$Y) does not fit the 1920x1080 screen"
timeout 60 wine taskkill /im norvelle.exe >/dev/null 2>&1
wait_for 30 program_ended || fail "norvelle.exe did not end when asked to close at 150 %"
wait "$APP_PID" 2>/dev/null
APP_PID=
echo "gui: passed"
