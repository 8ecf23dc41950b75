#!/bin/bash
# The release check: proves a Windows release folder under wine, in one private
# 64-bit prefix with a Chinese locale (code page 936), from a folder with
# Chinese names and blanks.
#
#   scripts/windows/check.sh DIST_DIR
#
# DIST_DIR holds Norvelle-*-win64/ (and, for the installer part, its
# Norvelle-*-win64-setup.exe). The parts, in order:
#   a dlls       every DLL imported, transitively, is shipped or Windows' own
#   b cli        norvelle-cli.exe on the benchmark catalogue gives what the Linux
#                norvelle-cli gives; --retry fetches nothing placed; https through
#                Schannel with a test CA in wine's Root store
#   c window     scripts/windows/check/gui.sh, when present
#   d installer  scripts/windows/check/installer.sh, when present
# then one summary line; the exit status is 1 when a part failed.
#
# c and d run as `bash FILE` with this environment exported:
#   WINEPREFIX       the ready prefix (zh_CN, code page 936, CJK fonts); its wine
#                    server is ended on exit
#   LANG, LC_ALL     zh_CN.UTF-8, from LOCPATH (a private localedef output)
#   WINEDEBUG, WINEARCH, WINEDLLOVERRIDES   -all, win64, no Mono/Gecko/menus
#   RELEASE_DIR      unix path of the copied folder, C:\用户 张三\程序 文件\Norvelle-*-win64
#   DIST_DIR         as given (absolute)
#   CHECK_WORK       a scratch folder, deleted on exit (KEEP_CHECK=1 keeps it)
#   SCREENSHOT_DIR   where screenshots go (default DIST_DIR/check-screenshots)
# They may source scripts/windows/check/wine-env.sh for win_path/unix_path.
#
# Optional: BENCH_N (catalogue size, default 160: every tricky case appears),
# NORVELLE_LINUX_BUILD (default build).
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/windows/check.sh DIST_DIR" >&2; exit 2; }
DIST_DIR="$(cd "$1" 2>/dev/null && pwd)" || { echo "windows-release check: FAILED: no folder $1"; exit 1; }
export DIST_DIR
cd "$(dirname "$0")/../.." || exit 1
ROOT="$(pwd)"
CHECK_DIR="$ROOT/scripts/windows/check"
BENCH="${NORVELLE_BENCH_DIR:-$ROOT/../shared/bench}"
PY=/usr/bin/python3

say() { printf 'check: %s\n' "$*" >&2; }

CHECK_WORK="$(mktemp -d /tmp/norvelle-release-check.XXXXXX)"
# nginx's workers (www-data) read the catalogue from here.
chmod 755 "$CHECK_WORK"
export CHECK_WORK
export SCREENSHOT_DIR="${SCREENSHOT_DIR:-$DIST_DIR/check-screenshots}"
LOGS="$CHECK_WORK/logs"
mkdir -p "$LOGS"

source "$CHECK_DIR/wine-env.sh"
wine_env_init "$CHECK_WORK"

SERVERS=()  # SERVE_STATE folders of the nginx servers this check started
cleanup() {
    local state
    for state in "${SERVERS[@]}"; do
        SERVE_STATE="$state" bash "$BENCH/serve.sh" stop >/dev/null 2>&1 || true
    done
    wine_env_stop
    if [ "${KEEP_CHECK:-}" = 1 ]; then say "kept $CHECK_WORK"; else rm -rf "$CHECK_WORK"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

PASSED=()
FAILED=()
# part LETTER NAME FUNCTION: runs it; its reasons are the lines it wrote to $REASON.
part() {
    local letter="$1" name="$2" fn="$3" started=$SECONDS
    REASON="$LOGS/reason-$letter"
    : >"$REASON"
    say "--- $letter $name"
    if "$fn"; then
        PASSED+=("$letter $name")
        say "$letter $name: passed ($((SECONDS - started)) s)"
    else
        local why
        why="$(paste -sd ';' "$REASON" | sed 's/;/; /g')"
        FAILED+=("$letter: ${why:-failed}")
        say "$letter $name: FAILED: ${why:-failed} ($((SECONDS - started)) s)"
    fi
}
reason() { printf '%s\n' "$*" >>"$REASON"; say "  $*"; }

summary() {
    if [ ${#FAILED[@]} -eq 0 ]; then
        local list
        list="$(printf '%s, ' "${PASSED[@]}")"
        echo "windows-release check: passed (${list%, })"
        exit 0
    fi
    local list
    list="$(printf '%s; ' "${FAILED[@]}")"
    echo "windows-release check: FAILED ${list%; }"
    exit 1
}

abort() {
    FAILED+=("setup: $*")
    summary
}

# --- setting up ------------------------------------------------------------------

for tool in wine winepath wineserver wineboot localedef x86_64-w64-mingw32-objdump "$MINGW_CC" openssl fc-match; do
    command -v "$tool" >/dev/null 2>&1 || abort "$tool is missing (scripts/windows-release --check installs it)"
done
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || abort "nginx is missing (nginx-light)"
export PATH="$PATH:/usr/sbin"
$PY -c 'import openpyxl, PIL' 2>/dev/null || abort "python3-openpyxl and python3-pil are needed"

shopt -s nullglob
folders=("$DIST_DIR"/Norvelle-*-win64/)
shopt -u nullglob
[ ${#folders[@]} -eq 1 ] || abort "expected one Norvelle-*-win64/ in $DIST_DIR, found ${#folders[@]}"
SOURCE_RELEASE="${folders[0]%/}"

LINUX_BUILD="${NORVELLE_LINUX_BUILD:-build}"
LINUX_CLI="$ROOT/$LINUX_BUILD/bin/norvelle-cli"
build_linux_cli() {
    # An existing Release build keeps its own options (tests, benchmarks).
    if ! grep -qs '^CMAKE_BUILD_TYPE:STRING=Release$' "$LINUX_BUILD/CMakeCache.txt"; then
        if ! command -v cmake >/dev/null 2>&1 || ! command -v ninja >/dev/null 2>&1; then
            scripts/install-deps >"$LOGS/install-deps.log" 2>&1 || return 1
        fi
        cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_BUILD_TESTS=OFF \
              -DNORVELLE_BUILD_BENCH=OFF >"$LOGS/linux-configure.log" 2>&1 \
            || { scripts/install-deps >"$LOGS/install-deps.log" 2>&1 && \
                 cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_BUILD_TESTS=OFF \
                       -DNORVELLE_BUILD_BENCH=OFF >"$LOGS/linux-configure.log" 2>&1; } || return 1
    fi
    cmake --build "$LINUX_BUILD" --target norvelle-cli >"$LOGS/linux-build.log" 2>&1
}
say "building the Linux norvelle-cli ($LINUX_BUILD)"
build_linux_cli || { tail -20 "$LOGS/linux-build.log" "$LOGS/linux-configure.log" 2>/dev/null >&2; abort "building the Linux norvelle-cli failed"; }

say "creating the wine prefix"
wine_env_create 2>"$LOGS/prefix.err" || abort "wine prefix: $(tail -n 1 "$LOGS/prefix.err")"
wine_env_fonts 2>"$LOGS/fonts.err" || abort "fonts: $(tail -n 1 "$LOGS/fonts.err")"
say "fonts: $(awk -F'\t' '{printf "%s%s -> %s", sep, $1, $2; sep=", "}' "$WINEPREFIX.fonts.txt")"
wine_env_copy_release "$SOURCE_RELEASE"
RELEASE_WIN="$(win_path "$RELEASE_DIR")"
say "release copied to $RELEASE_WIN"

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- a: the DLL closure -----------------------------------------------------------

part_dlls() {
    $PY "$CHECK_DIR/dll_closure.py" "$RELEASE_DIR" --system32 "$WINEPREFIX/drive_c/windows/system32" \
        >"$LOGS/dlls.txt" 2>"$LOGS/dlls.err"
    local rc=$?
    sed 's/^/  /' "$LOGS/dlls.txt" >&2
    tail -n 1 "$LOGS/dlls.err" | sed 's/^/  /' >&2
    [ $rc -eq 0 ] && return 0
    reason "$(grep -c . "$LOGS/dlls.txt") problems: $(head -n 3 "$LOGS/dlls.txt" | paste -sd ';' -)"
    return 1
}

# --- b: the command against the Linux one ----------------------------------------

# Runs norvelle-cli.exe under wine with the given (Windows) arguments; stdout and
# stderr into the files $1 and $2.
wine_cli() {
    local out="$1" err="$2"
    shift 2
    (cd "$RELEASE_DIR" && timeout 1200 wine "$RELEASE_WIN\\norvelle-cli.exe" "$@" >"$out" 2>"$err")
}

access_lines() { wc -l <"$1/access.log"; }
# The access-log lines after line $2 into $3.
access_since() { tail -n +"$(($2 + 1))" "$1/access.log" >"$3"; }

cli_compare() {  # LABEL LINUX_RUN WINDOWS_RUN LINUX_OUT LINUX_ERR WINDOWS_OUT WINDOWS_ERR
    local label="$1"
    $PY "$CHECK_DIR/compare_runs.py" \
        --a "$2" --a-stdout "$4" --a-stderr "$5" --a-input "$LIN_IN" --a-output "$LIN_OUT" \
        --b "$3" --b-stdout "$6" --b-stderr "$7" --b-input "$WIN_IN" --b-output "$WIN_OUT" --b-windows \
        >"$LOGS/compare-$label.txt" 2>&1
    local rc=$?
    sed 's/^/  /' "$LOGS/compare-$label.txt" >&2
    [ $rc -eq 0 ] && return 0
    reason "$label: $(tail -n 1 "$LOGS/compare-$label.txt") (first: $(grep -m 1 '^DIFF' "$LOGS/compare-$label.txt" | cut -c 1-240))"
    return 1
}

part_cli() {
    local ok=0 port state="$CHECK_WORK/nginx" started
    port="$(free_port)"
    $PY "$BENCH/make_workload.py" "$CHECK_WORK/wl" --n "${BENCH_N:-160}" --port "$port" >"$LOGS/workload.log" 2>&1 \
        || { reason "make_workload.py failed: $(tail -n 1 "$LOGS/workload.log")"; return 1; }
    SERVERS+=("$state")
    SERVE_STATE="$state" bash "$BENCH/serve.sh" start "$CHECK_WORK/wl/www" "$port" >"$LOGS/serve.log" 2>&1 \
        || { reason "serve.sh failed: $(tail -n 1 "$LOGS/serve.log")"; return 1; }

    local book="商品 图片表.xlsx"
    LIN_IN="$CHECK_WORK/linux 运行/输入 表格/$book"
    LIN_OUT="$CHECK_WORK/linux 运行/输出 结果"
    local win_base="$WINEPREFIX/drive_c/用户 张三"
    local win_in_u="$win_base/输入 表格/$book"
    local win_out_u="$win_base/输出 结果"
    mkdir -p "$(dirname "$LIN_IN")" "$LIN_OUT" "$(dirname "$win_in_u")" "$win_out_u"
    cp "$CHECK_WORK/wl/workload.xlsx" "$LIN_IN"
    cp "$CHECK_WORK/wl/workload.xlsx" "$win_in_u"
    WIN_IN="$(win_path "$win_in_u")"
    WIN_OUT="$(win_path "$win_out_u")"
    local R="$CHECK_WORK/runs"
    mkdir -p "$R"

    started=$SECONDS
    "$LINUX_CLI" "$LIN_IN" "$LIN_OUT" >"$R/linux.out" 2>"$R/linux.err"
    local rc=$?
    say "  linux run: exit $rc, $((SECONDS - started)) s"
    [ $rc -eq 0 ] || { reason "the Linux run exited $rc: $(tail -n 1 "$R/linux.err")"; return 1; }
    started=$SECONDS
    local mark
    mark="$(access_lines "$state")"
    wine_cli "$R/windows.out" "$R/windows.err" "$WIN_IN" "$WIN_OUT"
    rc=$?
    say "  windows run: exit $rc, $((SECONDS - started)) s, $(($(access_lines "$state") - mark)) requests"
    if [ $rc -ne 0 ]; then
        reason "norvelle-cli.exe exited $rc: $(tail -n 3 "$R/windows.err" | tr -d '\r' | paste -sd ' ' - | cut -c 1-300)"
        return 1
    fi
    local lin_run win_run
    lin_run="$(find "$LIN_OUT" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    win_run="$(find "$win_out_u" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    [ -n "$win_run" ] || { reason "norvelle-cli.exe made no run folder in $WIN_OUT"; return 1; }
    say "  $(grep -m 1 '成功处理图片' "$R/windows.out" | tr -d '\r'), $(grep -m 1 '处理失败' "$R/windows.out" | tr -d '\r')"
    cli_compare first "$lin_run" "$win_run" "$R/linux.out" "$R/linux.err" "$R/windows.out" "$R/windows.err" || ok=1

    # --retry: placed images come from the journal, not the network.
    mark="$(access_lines "$state")"
    "$LINUX_CLI" --retry "$lin_run" >"$R/linux-retry.out" 2>"$R/linux-retry.err" \
        || { reason "the Linux --retry failed: $(tail -n 1 "$R/linux-retry.err")"; return 1; }
    access_since "$state" "$mark" "$R/linux-retry.access"
    mark="$(access_lines "$state")"
    local win_run_w
    win_run_w="$(win_path "$win_run")"
    wine_cli "$R/windows-retry.out" "$R/windows-retry.err" --retry "$win_run_w"
    rc=$?
    access_since "$state" "$mark" "$R/windows-retry.access"
    if [ $rc -ne 0 ]; then
        reason "norvelle-cli.exe --retry exited $rc: $(tail -n 2 "$R/windows-retry.err" | tr -d '\r' | paste -sd ' ' -)"
        ok=1
    else
        $PY "$CHECK_DIR/retry_requests.py" "$R/windows-retry.access" "$win_run" --same-as "$R/linux-retry.access" \
            >"$LOGS/retry.txt" 2>&1
        rc=$?
        sed 's/^/  /' "$LOGS/retry.txt" >&2
        [ $rc -eq 0 ] || { reason "--retry: $(grep -m 1 FAULT "$LOGS/retry.txt")"; ok=1; }
        cli_compare retry "$lin_run" "$win_run" "$R/linux-retry.out" "$R/linux-retry.err" \
            "$R/windows-retry.out" "$R/windows-retry.err" || ok=1
    fi

    part_https || ok=1
    return $ok
}

# A test CA of the check's own, a server certificate for 127.0.0.1 signed by
# it, a second nginx with TLS, and a small workbook of https addresses.
part_https() {
    local H="$CHECK_WORK/https" port
    mkdir -p "$H/www" "$H/tmp"
    port="$(free_port)"
    (
        cd "$H" || exit 1
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
            -subj "/CN=Norvelle Check Test CA" -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" &&
        openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" &&
        printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >ext.cnf &&
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 \
            -extfile ext.cnf &&
        openssl x509 -in ca.pem -outform DER -out ca.der
    ) >"$LOGS/openssl.log" 2>&1 || { reason "https: openssl failed: $(tail -n 1 "$LOGS/openssl.log")"; return 1; }
    local pics=("$CHECK_WORK"/wl/www/product/*.jpg)
    cp "${pics[0]}" "$H/www/x.jpg"
    cp "${pics[1]}" "$H/www/y.jpg"
    cp "$(ls "$CHECK_WORK"/wl/www/png/*.png | head -n 1)" "$H/www/z.png"
    chmod -R a+rX "$H/www"
    cat >"$H/nginx.conf" <<EOF
worker_processes 1;
pid $H/nginx.pid;
error_log $H/error.log warn;
events { worker_connections 64; }
http {
    include /etc/nginx/mime.types;
    access_log $H/access.log;
    client_body_temp_path $H/tmp/body;
    proxy_temp_path $H/tmp/proxy;
    fastcgi_temp_path $H/tmp/fastcgi;
    uwsgi_temp_path $H/tmp/uwsgi;
    scgi_temp_path $H/tmp/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $H/server.pem;
        ssl_certificate_key $H/server.key;
        root $H/www;
    }
}
EOF
    nginx -e "$H/error.log" -c "$H/nginx.conf" -p "$H/" 2>"$LOGS/https-nginx.log" \
        || { reason "https: nginx did not start: $(tail -n 1 "$LOGS/https-nginx.log")"; return 1; }
    HTTPS_PID="$(cat "$H/nginx.pid" 2>/dev/null)"
    # Proves the server itself before blaming the program.
    if ! curl -sS --cacert "$H/ca.pem" -o /dev/null "https://127.0.0.1:$port/x.jpg" 2>"$LOGS/https-curl.log"; then
        reason "https: the test server does not answer: $(cat "$LOGS/https-curl.log")"
        stop_https
        return 1
    fi

    local base="$WINEPREFIX/drive_c/用户 张三/安全 链接"
    mkdir -p "$base/输出 一" "$base/输出 二"
    $PY - "$base/加密 图片.xlsx" "$port" <<'EOF' || { reason "https: making the workbook failed"; stop_https; return 1; }
import sys
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws.title = "安全图片"
ws.append(["名称", "图片"])
for name in ("x.jpg", "y.jpg", "z.png"):
    ws.append([name, f"https://127.0.0.1:{sys.argv[2]}/{name}"])
wb.save(sys.argv[1])
EOF
    local book_w out1_w out2_w ok=0 rc
    book_w="$(win_path "$base/加密 图片.xlsx")"
    out1_w="$(win_path "$base/输出 一")"
    out2_w="$(win_path "$base/输出 二")"
    local R="$CHECK_WORK/runs"

    # Before the CA is trusted. Only told: wine's Schannel leaves certificate
    # validation to its callers, and curl asks Schannel to validate
    # (SCH_CRED_AUTO_CRED_VALIDATION), so under wine an unknown CA passes.
    wine_cli "$R/https-untrusted.out" "$R/https-untrusted.err" "$book_w" "$out1_w"
    rc=$?
    local placed
    placed="$(tr -d '\r' <"$R/https-untrusted.out" | sed -n 's/^- 成功处理图片: \([0-9]*\).*/\1/p')"
    if [ $rc -eq 0 ] && [ "${placed:-x}" = 0 ]; then
        say "  https without the CA: refused ($(grep -m 1 '原因' "$R/https-untrusted.out" | tr -d '\r' | cut -c 1-200))"
    else
        say "  note: https without the test CA: exit $rc, ${placed:-no} of 3 placed (wine's Schannel does not validate, so refusal is not provable here)"
    fi

    if [ ! -f "$CHECK_WORK/add-root-cert.exe" ]; then
        "$MINGW_CC" -O2 -o "$CHECK_WORK/add-root-cert.exe" "$CHECK_DIR/add-root-cert.c" -lcrypt32 \
            >"$LOGS/add-root-cert.log" 2>&1 || { reason "https: building add-root-cert.exe failed"; stop_https; return 1; }
    fi
    timeout 120 wine "$CHECK_WORK/add-root-cert.exe" "$(win_path "$H/ca.der")" >"$LOGS/add-root-cert.out" 2>&1 \
        || { reason "https: add-root-cert.exe failed: $(tr -d '\r' <"$LOGS/add-root-cert.out" | tail -n 1)"; stop_https; return 1; }

    wine_cli "$R/https.out" "$R/https.err" "$book_w" "$out2_w"
    rc=$?
    placed="$(tr -d '\r' <"$R/https.out" | sed -n 's/^- 成功处理图片: \([0-9]*\).*/\1/p')"
    local media=0 book_out
    book_out="$(find "$base/输出 二" -name '*_处理完成_*.xlsx' | head -n 1)"
    [ -n "$book_out" ] && media="$($PY -c 'import sys,zipfile; print(sum(n.startswith("xl/media/") for n in zipfile.ZipFile(sys.argv[1]).namelist()))' "$book_out")"
    if [ $rc -ne 0 ] || [ "${placed:-x}" != 3 ] || [ "$media" != 3 ]; then
        reason "https: with the test CA norvelle-cli.exe exited $rc, placed '${placed}' of 3, $media pictures in the workbook: $(grep -m 1 '原因' "$R/https.out" | tr -d '\r' | cut -c 1-200)"
        ok=1
    else
        say "  https with the CA in the Root store: 3 of 3 placed"
    fi
    stop_https
    return $ok
}

HTTPS_PID=
stop_https() {
    if [ -n "$HTTPS_PID" ] && grep -qs nginx "/proc/$HTTPS_PID/cmdline"; then
        kill -QUIT "$HTTPS_PID" 2>/dev/null
        local i
        for i in $(seq 50); do kill -0 "$HTTPS_PID" 2>/dev/null || break; sleep 0.1; done
    fi
    HTTPS_PID=
}

# --- c, d: the window and the installer (other helpers) ---------------------------

run_helper() {  # FILE
    local out="$LOGS/$(basename "$1" .sh).log"
    bash "$1" >"$out" 2>&1
    local rc=$?
    tail -n 15 "$out" | sed 's/^/  /' >&2
    [ $rc -eq 0 ] && return 0
    reason "$(grep -v '^[[:space:]]*$' "$out" | tail -n 1)"
    return 1
}
part_window() { run_helper "$CHECK_DIR/gui.sh"; }
part_installer() { run_helper "$CHECK_DIR/installer.sh"; }

# --- the parts --------------------------------------------------------------------

trap 'stop_https; cleanup' EXIT
part a dlls part_dlls
part b cli part_cli
wineserver -w 2>/dev/null || true
[ -f "$CHECK_DIR/gui.sh" ] && part c window part_window
[ -f "$CHECK_DIR/installer.sh" ] && part d installer part_installer
summary
