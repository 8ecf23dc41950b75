#!/bin/bash
# The installer's check: a silent install into the prepared wine prefix, the
# installed files, shortcuts and uninstall entry, a start of the installed
# program on an X server of its own, then a silent uninstall that must leave
# none of it behind. Expects WINEPREFIX (ready), DIST_DIR, CHECK_WORK and,
# when set, RELEASE_DIR (compared with what was installed).
# Exits 0 on pass, else 1 with one line on stderr.
set -u

fail() {
    echo "installer: $*" >&2
    exit 1
}

for name in WINEPREFIX DIST_DIR CHECK_WORK; do
    [ -n "${!name:-}" ] || fail "$name is not set"
done
for tool in wine winepath Xvfb xdotool; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing"
done
SETUP="$DIST_DIR/Norvelle-3.1-win64-setup.exe"
[ -f "$SETUP" ] || fail "no installer at $SETUP"

SHORTCUT="Norvelle 图片嵌入工具.lnk"
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvelle'
WORK="$CHECK_WORK/installer"
rm -rf "$WORK"
mkdir -p "$WORK"
# Shortcuts must not become menu entries of the host's desktop.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
export WINEDEBUG="${WINEDEBUG:--all}"
# A crash then writes its backtrace to the program's output instead of opening
# a dialog that nobody closes.
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

XVFB_PID=
APP_PID=
cleanup() {
    if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
        kill "$APP_PID" 2>/dev/null
        wait "$APP_PID" 2>/dev/null
    fi
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# One Windows folder of the prefix's user, as a unix path.
user_folder() {
    local windows
    windows="$(timeout 60 wine cmd /c "echo %$1%" 2>/dev/null | tr -d '\r' | tail -n 1)"
    [ -n "$windows" ] && [ "$windows" != "%$1%" ] || return 1
    timeout 60 winepath -u "$windows" 2>/dev/null
}

source "$(dirname "${BASH_SOURCE[0]}")/poll.sh"

LOCAL="$(user_folder LOCALAPPDATA)" || fail "cannot find %LOCALAPPDATA% in the prefix"
ROAMING="$(user_folder APPDATA)" || fail "cannot find %APPDATA% in the prefix"
PROFILE="$(user_folder USERPROFILE)" || fail "cannot find %USERPROFILE% in the prefix"
INSTALL="$LOCAL/Programs/Norvelle"
MENU_LINK="$ROAMING/Microsoft/Windows/Start Menu/Programs/$SHORTCUT"
# A new prefix links the desktop to the unix home folder: a real folder keeps
# the shortcut inside the prefix.
DESKTOP="$PROFILE/Desktop"
if [ -L "$DESKTOP" ]; then
    rm -f "$DESKTOP" && mkdir -p "$DESKTOP" || fail "cannot make a desktop folder in the prefix"
fi
DESKTOP_LINK="$DESKTOP/$SHORTCUT"

key_present() { timeout 60 wine reg query "$KEY" >/dev/null 2>&1; }
# reg prints "    NAME    REG_TYPE    VALUE".
key_value() {
    timeout 60 wine reg query "$KEY" /v "$1" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$1 \{1,\}REG_[A-Z_]* \{1,\}//p" | head -n 1
}

[ ! -e "$INSTALL" ] || fail "already installed: $INSTALL exists before the install"
key_present && fail "the uninstall key exists before the install"

# --- install ---
# On a display, as a user runs it: wine's desktop process starts with the
# first program of a session and serves those after it, so the session the
# command-line parts left (without a display) is ended first; else the
# program's windows would go nowhere.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
wait_for 20 test -s "$WORK/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$WORK/display")"
timeout 300 wine "$SETUP" /S >"$WORK/setup.log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the silent install exited with $status"

[ -f "$INSTALL/norvelle.exe" ] || fail "norvelle.exe is not in $INSTALL"
[ -f "$INSTALL/norvelle-cli.exe" ] || fail "norvelle-cli.exe is not in $INSTALL"
[ -f "$INSTALL/Uninstall.exe" ] || fail "Uninstall.exe is not in $INSTALL"
if [ -n "${RELEASE_DIR:-}" ]; then
    # Every file of the release, byte for byte, and nothing else but the uninstaller.
    differences="$(LC_ALL=C diff -rq "$RELEASE_DIR" "$INSTALL" 2>&1 | grep -v "^Only in $INSTALL: Uninstall.exe$")"
    [ -z "$differences" ] || fail "installed files differ from the release: $(printf '%s' "$differences" | head -n 1)"
fi

[ -f "$MENU_LINK" ] || fail "no Start-menu shortcut at $MENU_LINK"
[ -f "$DESKTOP_LINK" ] || fail "no desktop shortcut at $DESKTOP_LINK (a silent install takes the default components)"
# A link keeps its target's name in plain bytes and in UTF-16: either will do.
for link in "$MENU_LINK" "$DESKTOP_LINK"; do
    LC_ALL=C grep -a -q -i 'norvelle\.exe' "$link" ||
        LC_ALL=C tr -d '\000' <"$link" | LC_ALL=C grep -a -q -i 'norvelle\.exe' ||
        fail "the shortcut $link does not point at norvelle.exe"
done

key_present || fail "no uninstall key $KEY"
install_windows="$(winepath -w "$INSTALL" 2>/dev/null)"
[ "$(key_value DisplayVersion)" = "3.1" ] || fail "DisplayVersion is '$(key_value DisplayVersion)', not 3.1"
[ "$(key_value Publisher)" = "Norvelle" ] || fail "Publisher is '$(key_value Publisher)'"
location="$(key_value InstallLocation)"
# Compared without regard to case: wine may spell the user folders differently.
[ "${location,,}" = "${install_windows,,}" ] || fail "InstallLocation is '$location', not '$install_windows'"
case "$(key_value UninstallString)" in
    *'\Uninstall.exe"') ;;
    *) fail "UninstallString is '$(key_value UninstallString)'" ;;
esac
case "$(key_value QuietUninstallString)" in
    *'\Uninstall.exe" /S') ;;
    *) fail "QuietUninstallString is '$(key_value QuietUninstallString)'" ;;
esac
for name in DisplayName DisplayIcon; do
    [ -n "$(key_value "$name")" ] || fail "the uninstall key has no $name"
done
for name in NoModify NoRepair; do
    [ "$(key_value "$name")" = "0x1" ] || fail "$name is '$(key_value "$name")', not 1"
done
size="$(key_value EstimatedSize)"
[ -n "$size" ] && [ "$((size))" -gt 0 ] || fail "EstimatedSize is '$size'"

# --- the installed program starts and shows a window ---

(cd "$WORK" && exec wine "$INSTALL/norvelle.exe") >"$WORK/norvelle.log" 2>&1 &
APP_PID=$!
# The disclaimer on a first start, else the main window.
window_shown() { xdotool search --onlyvisible --name 'Norvelle|免责声明' >/dev/null 2>&1; }
program_ended() { ! kill -0 "$APP_PID" 2>/dev/null; }
shown_or_ended() { window_shown || program_ended; }
wait_for 120 shown_or_ended
if ! window_shown; then
    crash="$(grep -a -m 1 'Unhandled' "$WORK/norvelle.log" | tr -d '\r')"
    [ -z "$crash" ] || fail "the installed norvelle.exe crashed at its start: $crash (see $WORK/norvelle.log)"
    program_ended && fail "the installed norvelle.exe ended without a window (see $WORK/norvelle.log)"
    fail "the installed norvelle.exe showed no window within 120 s"
fi
# A close request, as the window's close button sends it.
timeout 60 wine taskkill /im norvelle.exe >/dev/null 2>&1
wait_for 30 program_ended || fail "the installed norvelle.exe did not end when asked to close"
wait "$APP_PID" 2>/dev/null
APP_PID=

# --- uninstall ---
timeout 120 wine "$INSTALL/Uninstall.exe" /S >"$WORK/uninstall.log" 2>&1 ||
    fail "the uninstaller did not start"
# It runs from a copy of itself in the temporary folder and returns at once.
uninstalled() { [ ! -e "$INSTALL" ] && ! key_present; }
wait_for 60 uninstalled || {
    [ -e "$INSTALL" ] && fail "the uninstaller left $INSTALL: $(cd "$INSTALL" && find . | head -n 5 | tr '\n' ' ')"
    fail "the uninstaller left the key $KEY"
}
[ ! -e "$MENU_LINK" ] || fail "the uninstaller left the Start-menu shortcut"
[ ! -e "$DESKTOP_LINK" ] || fail "the uninstaller left the desktop shortcut"
echo "installer: passed"
