# The project's own part of the Windows release (sourced by scripts/windows-release):
# the two programs built against the assembled prefix, the program folder with
# everything they load, its zip and the installer.

# The program's version, from the project's CMakeLists.txt.
release_version() {
    sed -n 's/^project(Norvelle VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"
}

build_project() {
    local started=$SECONDS
    log "building norvelle.exe and norvelle-cli.exe"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/scripts/windows/toolchain.cmake" \
        -DNORVELLE_WINDOWS_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
        -DNORVELLE_BUILD_TESTS=OFF -DNORVELLE_BUILD_BENCH=OFF >"$CACHE/logs/project-configure.log" 2>&1 \
        || { tail -40 "$CACHE/logs/project-configure.log" >&2; die "configuring the project failed"; }
    cmake --build "$BUILD_DIR" -j "$JOBS" --target norvelle norvelle-cli >"$CACHE/logs/project-build.log" 2>&1 \
        || { grep -m 20 -B 2 -A 8 'error' "$CACHE/logs/project-build.log" >&2 || tail -40 "$CACHE/logs/project-build.log" >&2; die "building the project failed"; }
    log "built the programs in $((SECONDS - started)) s"
}

# Where a DLL that a program or library imports is found: the prefix, then the
# compiler's run-time folders. Nothing found means a Windows system DLL (the
# check proves that each of those really is one).
find_dll() {
    local name="$1" dir found
    for dir in "$PREFIX/bin" "$PREFIX/lib"; do
        found="$(find "$dir" -maxdepth 1 -iname "$name" -print -quit 2>/dev/null)"
        [ -n "$found" ] && { printf '%s\n' "$found"; return; }
    done
    found="$("$HOST-g++-posix" -print-file-name="$name")"
    [ "$found" != "$name" ] && [ -f "$found" ] && { printf '%s\n' "$found"; return; }
    [ -f "/usr/$HOST/lib/$name" ] && printf '%s\n' "/usr/$HOST/lib/$name"
    return 0
}

imports_of() { "$HOST-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }

# Copies into FOLDER every DLL the given files import, and theirs in turn.
copy_imported_dlls() {
    local folder="$1"; shift
    local pending=("$@") file dll found
    local -A seen=()
    while [ ${#pending[@]} -gt 0 ]; do
        file="${pending[0]}"; pending=("${pending[@]:1}")
        while read -r dll; do
            [ -n "$dll" ] || continue
            local key="${dll,,}"
            [ -n "${seen[$key]:-}" ] && continue
            seen[$key]=1
            found="$(find_dll "$dll")"
            [ -n "$found" ] || continue
            cp "$found" "$folder/$dll"
            pending+=("$folder/$dll")
        done < <(imports_of "$file")
    done
}

package_release() {
    local version name folder started=$SECONDS
    version="$(release_version)"
    [ -n "$version" ] || die "no version in CMakeLists.txt"
    name="Norvelle-$version-win64"
    folder="$DIST/$name"
    log "gathering $name"
    rm -rf "$folder" "$DIST/$name.zip" "$DIST/$name-setup.exe"
    mkdir -p "$folder"/{platforms,styles,imageformats,translations}

    cp "$BUILD_DIR/bin/norvelle.exe" "$BUILD_DIR/bin/norvelle-cli.exe" "$folder/"
    cp -r "$ROOT/icons" "$folder/icons"
    # Qt's plugins: the Windows platform, the native look, and the readers of
    # the window's icon (ICO) and of the pictures its dialogs show (JPEG).
    cp "$PREFIX/plugins/platforms/qwindows.dll" "$folder/platforms/"
    cp "$PREFIX/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"
    cp "$PREFIX/plugins/imageformats/qico.dll" "$PREFIX/plugins/imageformats/qjpeg.dll" "$folder/imageformats/"
    cp "$PREFIX"/translations/qt*_zh_CN.qm "$folder/translations/"
    # Qt would otherwise look for its plugins and translations in the build's prefix.
    printf '[Paths]\nPrefix=.\nPlugins=.\nTranslations=translations\n' >"$folder/qt.conf"

    copy_imported_dlls "$folder" "$folder"/*.exe "$folder"/platforms/*.dll "$folder"/styles/*.dll "$folder"/imageformats/*.dll
    find "$folder" -iname '*.exe' -o -iname '*.dll' | while read -r file; do "$HOST-strip" --strip-unneeded "$file"; done

    # The licences of everything the folder carries, from Debian's copyright files.
    if [ -d "$PREFIX/share/licenses" ]; then
        cp -r "$PREFIX/share/licenses" "$folder/licenses"
    fi

    (cd "$DIST" && zip -q -r -9 "$name.zip" "$name")
    # What the uninstaller removes: exactly the folder's files, children before
    # their folders, in NSIS' words ($ doubled).
    local uninstall_list="$BUILD_DIR/uninstall-list.nsh"
    (cd "$folder" && find . -depth -mindepth 1 | sed -e 's|^\./||' | while IFS= read -r path; do
        windows="$(printf '%s' "$path" | tr '/' '\\' | sed -e 's/\$/$$/g')"
        if [ -d "$path" ]; then printf 'RMDir "$INSTDIR\\%s"\n' "$windows"; else printf 'Delete "$INSTDIR\\%s"\n' "$windows"; fi
    done) >"$uninstall_list"
    makensis -V2 -DVERSION="$version" -DSOURCE_DIR="$folder" -DOUTFILE="$DIST/$name-setup.exe" \
        -DICON="$ROOT/icons/favicon.ico" -DUNINSTALL_LIST="$uninstall_list" "$ROOT/scripts/windows/installer.nsi" >"$CACHE/logs/installer.log" 2>&1 \
        || { tail -30 "$CACHE/logs/installer.log" >&2; die "makensis failed"; }
    DIST_FOLDER="$folder"
    log "$name: folder $(du -sh "$folder" | cut -f1), zip $(du -h "$DIST/$name.zip" | cut -f1), installer $(du -h "$DIST/$name-setup.exe" | cut -f1) ($((SECONDS - started)) s)"
}
