depends=()

# Debian's dfsg tarball drops zlib's win32/ folder with its makefile and resource
# script, so the DLL is linked here directly, under the name Windows programs
# expect (zlib1.dll).
build() {
    local objects=() source
    for source in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback \
                  inffast inflate inftrees trees uncompr zutil; do
        "$CC" $CFLAGS -DZLIB_DLL -c "$source.c" -o "$source.o"
        objects+=("$source.o")
    done
    "$CC" -shared -o zlib1.dll "${objects[@]}" -Wl,--out-implib,libz.dll.a
    install -D -m 644 zlib1.dll "$STAGE$PREFIX/bin/zlib1.dll"
    install -D -m 644 libz.dll.a "$STAGE$PREFIX/lib/libz.dll.a"
    install -D -m 644 zlib.h "$STAGE$PREFIX/include/zlib.h"
    install -D -m 644 zconf.h "$STAGE$PREFIX/include/zconf.h"
    mkdir -p "$STAGE$PREFIX/lib/pkgconfig"
    cat >"$STAGE$PREFIX/lib/pkgconfig/zlib.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: 1.2.13
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
PC
}
