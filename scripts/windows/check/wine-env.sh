# shellcheck shell=bash
# The release check's wine environment (sourced, bash): one private 64-bit
# prefix in a Chinese locale (code page 936), a CJK font for Windows' Chinese
# face names, and a copy of the program folder under Chinese names with blanks.
#
#   wine_env_init WORK        exports WINEPREFIX=$WORK/prefix, the zh_CN locale
#                             (private LOCPATH), WINEDEBUG, WINEARCH, overrides
#   wine_env_create           builds the prefix, proves code page 936
#   wine_env_fonts            makes "Microsoft YaHei", "SimSun" … draw Chinese
#   wine_env_copy_release SRC copies SRC to C:\用户 张三\程序 文件\NAME, sets RELEASE_DIR
#   win_path UNIX / unix_path WINDOWS   winepath both ways
#   wine_env_stop             ends this prefix's wine server (and only it)
#
# Every function prints its reason to stderr and returns non-zero on failure.

WINE_ENV_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
MINGW_CC="${MINGW_CC:-x86_64-w64-mingw32-gcc-posix}"

wine_env_init() {
    local work="$1"
    export WINEPREFIX="$work/prefix"
    mkdir -p "$work/locale"
    # wine takes the Windows locale and code page from the Unix one, which need
    # not be installed on the machine.
    [ -d "$work/locale/zh_CN.UTF-8" ] || localedef -i zh_CN -f UTF-8 "$work/locale/zh_CN.UTF-8" >/dev/null 2>&1 || true
    # bash itself cannot load it (LOCPATH is read at its start): no warning about that.
    { export LOCPATH="$work/locale" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 LANGUAGE=zh_CN; } 2>/dev/null
    # mscoree/mshtml would ask to download Mono and Gecko; menus must not reach the host.
    export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    # The console parts need no display; gui.sh brings its own X server.
    export DISPLAY=
    unset WAYLAND_DISPLAY || true
}

wine_env_create() {
    [ -d "$LOCPATH/zh_CN.UTF-8" ] || { echo "localedef could not make zh_CN.UTF-8" >&2; return 1; }
    local log="$WINEPREFIX.wineboot.log"
    # The first start builds the prefix; give it time on a loaded machine.
    timeout 600 wineboot --init >"$log" 2>&1 || { tail -20 "$log" >&2; echo "wineboot failed" >&2; return 1; }
    wineserver -w 2>/dev/null || true
    local acp
    acp="$(timeout 120 wine reg query 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' /v ACP 2>/dev/null \
           | tr -d '\r' | awk '$1 == "ACP" {print $NF}')"
    [ "$acp" = 936 ] || { echo "the prefix's ANSI code page is '${acp:-none}', not 936" >&2; return 1; }
}

# Compiles the font probe (once per prefix) and runs it on the given face names:
# one line per face, "FACE<TAB>RESOLVED<TAB>cjk|nocjk<TAB>enum|noenum".
wine_font_probe() {
    local exe="$WINEPREFIX/drive_c/font-probe.exe"
    # Rebuilt when the source is newer: an old probe prints fewer columns.
    if [ ! -f "$exe" ] || [ "$WINE_ENV_DIR/font-probe.c" -nt "$exe" ]; then
        "$MINGW_CC" -municode -O1 -o "$exe" "$WINE_ENV_DIR/font-probe.c" -lgdi32 2>"$WINEPREFIX.font-probe.log" \
            || { cat "$WINEPREFIX.font-probe.log" >&2; echo "building font-probe.exe failed" >&2; return 1; }
    fi
    timeout 120 wine "$exe" "$@" 2>/dev/null | tr -d '\r'
}

wine_env_fonts() {
    local faces=("Microsoft YaHei" "微软雅黑" "SimSun" "宋体" "NSimSun" "SimHei" "黑体" "MS Shell Dlg 2" "Segoe UI")
    local probe
    probe="$(wine_font_probe "${faces[@]}")" || return 1
    if ! printf '%s\n' "$probe" | grep -q -e $'\tnocjk\t' -e $'\tnoenum$'; then
        printf '%s\n' "$probe" >"$WINEPREFIX.fonts.txt"
        return 0
    fi
    # wine sees the host's fonts through fontconfig, but not under Windows'
    # Chinese names: map those names onto Noto CJK.
    local sans serif
    sans="$(fc-match -f '%{family[0]}' 'Noto Sans CJK SC' 2>/dev/null)"
    serif="$(fc-match -f '%{family[0]}' 'Noto Serif CJK SC' 2>/dev/null)"
    case "$sans" in *CJK*) ;; *) echo "no Noto Sans CJK font on the host (fonts-noto-cjk)" >&2; return 1 ;; esac
    case "$serif" in *CJK*) ;; *) serif="$sans" ;; esac
    local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' name
    # Qt's default family is "MS Shell Dlg 2", which wine maps onto Tahoma, a
    # font the prefix lacks without fonts-wine: Qt then finds no font under the
    # name and takes its first family (DejaVu Math TeX Gyre, 51 px lines at
    # 12 px), which draws list bullets as large discs a line too low.
    for name in "Microsoft YaHei" "Microsoft YaHei UI" "微软雅黑" "SimHei" "黑体" "DengXian" "等线" \
                "MS Shell Dlg 2" "MS Shell Dlg" "Tahoma" "Segoe UI"; do
        wine reg add "$key" /v "$name" /t REG_SZ /d "$sans" /f >/dev/null 2>&1 || return 1
    done
    for name in "SimSun" "NSimSun" "宋体" "新宋体"; do
        wine reg add "$key" /v "$name" /t REG_SZ /d "$serif" /f >/dev/null 2>&1 || return 1
    done
    # Latin UI faces fall back to the CJK face for glyphs they lack.
    local link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
    local file
    file="$(fc-match -f '%{file}' "$sans")"
    for name in "Tahoma" "Segoe UI" "Microsoft Sans Serif" "MS Shell Dlg" "MS Shell Dlg 2"; do
        wine reg add "$link" /v "$name" /t REG_MULTI_SZ /d "$(basename "$file"),$sans" /f >/dev/null 2>&1 || return 1
    done
    if [ ! -e "$WINEPREFIX/drive_c/windows/Fonts/$(basename "$file")" ]; then
        ln -s "$file" "$WINEPREFIX/drive_c/windows/Fonts/$(basename "$file")"
    fi
    wineserver -w 2>/dev/null || true
    probe="$(wine_font_probe "${faces[@]}")" || return 1
    printf '%s\n' "$probe" >"$WINEPREFIX.fonts.txt"
    local bad
    bad="$(printf '%s\n' "$probe" | awk -F'\t' '$3 != "cjk" {print $1 " -> " $2}' | paste -sd ';' -)"
    [ -z "$bad" ] || { echo "faces without Chinese glyphs after the mapping: $bad" >&2; return 1; }
    bad="$(printf '%s\n' "$probe" | awk -F'\t' '$4 != "enum" {print $1}' | paste -sd ';' -)"
    [ -z "$bad" ] || { echo "faces that list no font after the mapping (Qt cannot use them): $bad" >&2; return 1; }
}

# C:\用户 张三\程序 文件\NAME: Chinese names with blanks, as on a real desktop.
wine_env_copy_release() {
    local src="$1" name
    name="$(basename "$src")"
    export RELEASE_DIR="$WINEPREFIX/drive_c/用户 张三/程序 文件/$name"
    rm -rf "$RELEASE_DIR"
    mkdir -p "$(dirname "$RELEASE_DIR")"
    cp -r "$src" "$RELEASE_DIR"
}

win_path() { timeout 60 winepath -w "$1" 2>/dev/null | tr -d '\r'; }
unix_path() { timeout 60 winepath -u "$1" 2>/dev/null | tr -d '\r'; }

wine_env_stop() {
    [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || return 0
    wineserver -k >/dev/null 2>&1 || true
}
