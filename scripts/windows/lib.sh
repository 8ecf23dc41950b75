# Shared by scripts/windows-release and its recipes (sourced, bash).
#
# A recipe (recipes/NAME.sh) sets `depends` (recipes it builds against) and
# defines `build`, which runs in the unpacked, patched Debian source with:
#   PREFIX  where the libraries live once assembled (and what they are configured for)
#   STAGE   the DESTDIR its install goes into; the release copies $STAGE$PREFIX into PREFIX
#   HOST    the target triplet; CC, CXX, AR, RANLIB, STRIP, WINDRES, PKG_CONFIG_LIBDIR set for it
#   JOBS    parallel jobs
# and the helpers below for the three build systems the libraries use.

HOST=x86_64-w64-mingw32
WINDOWS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

log() { printf 'windows-release: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# The cross environment: Debian's mingw-w64 with POSIX threads (std::thread, std::mutex).
cross_env() {
    export CC="$HOST-gcc-posix" CXX="$HOST-g++-posix"
    export AR="$HOST-ar" RANLIB="$HOST-ranlib" NM="$HOST-nm" STRIP="$HOST-strip"
    export WINDRES="$HOST-windres" RC="$HOST-windres" DLLTOOL="$HOST-dlltool" OBJDUMP="$HOST-objdump"
    export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:$PREFIX/share/pkgconfig"
    unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
    export CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
    export CFLAGS="-O2" CXXFLAGS="-O2"
}

# autotools: configure for the target, shared libraries only.
run_configure() {
    ./configure --host="$HOST" --build="$(uname -m)-linux-gnu" --prefix="$PREFIX" \
        --enable-shared --disable-static "$@"
}

make_install() {
    make -j"$JOBS" "$@"
    make install DESTDIR="$STAGE" "$@"
}

# The CMake toolchain file the libraries and the programs are configured with.
cmake_toolchain() { printf '%s\n' "$WINDOWS_DIR/toolchain.cmake"; }

# CMake: configure in ./_build with Ninja, build, install into the stage.
run_cmake() {
    cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(cmake_toolchain)" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DBUILD_SHARED_LIBS=ON "$@"
    cmake --build _build -j "$JOBS"
    DESTDIR="$STAGE" cmake --install _build
}

# Meson: the cross file names the target's tools; pkg-config looks only in PREFIX.
meson_cross_file() {
    local file="$PWD/_cross.meson"
    cat >"$file" <<EOF
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
pkg-config = 'pkg-config'
# meson 1.0 (Debian 12) reads this older key only.
pkgconfig = 'pkg-config'
nasm = 'nasm'

[properties]
pkg_config_libdir = '$PKG_CONFIG_LIBDIR'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
    printf '%s\n' "$file"
}

run_meson() {
    local cross
    cross="$(meson_cross_file)"
    # meson reads the flags from its cross file and options, not the environment.
    env -u CC -u CXX -u AR -u STRIP -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS \
        meson setup _build --cross-file "$cross" --prefix="$PREFIX" --libdir=lib \
        --buildtype=release -Ddefault_library=shared --wrap-mode=nodownload \
        -Dc_args="-I$PREFIX/include" -Dcpp_args="-I$PREFIX/include" \
        -Dc_link_args="-L$PREFIX/lib" -Dcpp_link_args="-L$PREFIX/lib" "$@"
    ninja -C _build -j "$JOBS"
    DESTDIR="$STAGE" meson install -C _build --no-rebuild >/dev/null
}

# For a library whose own build makes no DLL here: links the objects into
# bin/DLL with its import library lib/IMPLIB, and writes its pkg-config file.
#   link_dll DLL IMPLIB PC_NAME "DESCRIPTION" VERSION OBJECT...
link_dll() {
    local dll="$1" implib="$2" name="$3" description="$4" version="$5"
    shift 5
    "$CC" -shared -o "$dll" "$@" -Wl,--out-implib,"$implib"
    install -D -m 644 "$dll" "$STAGE$PREFIX/bin/$dll"
    install -D -m 644 "$implib" "$STAGE$PREFIX/lib/$implib"
    local lib="${implib#lib}"
    mkdir -p "$STAGE$PREFIX/lib/pkgconfig"
    cat >"$STAGE$PREFIX/lib/pkgconfig/$name.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $description
Version: $version
Libs: -L\${libdir} -l${lib%.dll.a}
Cflags: -I\${includedir}
PC
}
