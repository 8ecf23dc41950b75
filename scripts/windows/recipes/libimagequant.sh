depends=()

# Its CMake file installs the DLL nowhere on Windows (LIBRARY only) and its
# configure script is not autoconf; the seven C files are linked here directly.
build() {
    local objects=() source version
    version="$(cat version.txt)"
    for source in libimagequant blur mediancut mempool nearest pam kmeans; do
        "$CC" $CFLAGS -std=c99 -DNDEBUG -DUSE_SSE=1 -DIMAGEQUANT_EXPORTS -c "$source.c" -o "$source.o"
        objects+=("$source.o")
    done
    "$CC" -shared -o libimagequant.dll "${objects[@]}" -Wl,--out-implib,libimagequant.dll.a
    install -D -m 644 libimagequant.dll "$STAGE$PREFIX/bin/libimagequant.dll"
    install -D -m 644 libimagequant.dll.a "$STAGE$PREFIX/lib/libimagequant.dll.a"
    install -D -m 644 libimagequant.h "$STAGE$PREFIX/include/libimagequant.h"
    mkdir -p "$STAGE$PREFIX/lib/pkgconfig"
    cat >"$STAGE$PREFIX/lib/pkgconfig/imagequant.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: imagequant
Description: Small, portable C library for high-quality conversion of RGBA images to 8-bit indexed-color (palette) images.
Version: $version
Libs: -L\${libdir} -limagequant
Cflags: -I\${includedir}
PC
}
