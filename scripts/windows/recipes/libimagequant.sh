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
    link_dll libimagequant.dll libimagequant.dll.a imagequant \
        "Conversion of RGBA images to 8-bit indexed-colour images" "$version" "${objects[@]}"
    install -D -m 644 libimagequant.h "$STAGE$PREFIX/include/libimagequant.h"
}
