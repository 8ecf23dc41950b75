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
    link_dll zlib1.dll libz.dll.a zlib "zlib compression library" 1.2.13 "${objects[@]}"
    install -D -m 644 zlib.h "$STAGE$PREFIX/include/zlib.h"
    install -D -m 644 zconf.h "$STAGE$PREFIX/include/zconf.h"
}
