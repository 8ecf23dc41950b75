depends=(zlib libpng)

# MagickCore only, for libvips' BMP and ICO reading and BMP writing: Q16 without
# HDRI (as Debian's default build), coders linked in (no modules), no X, no
# OpenMP/OpenCL, and no delegate but libpng (ICO entries may be PNG) and zlib.
# Zero-configuration: the config XML files are compiled in, so none is shipped.
build() {
    run_configure --with-quantum-depth=16 --disable-hdri --without-modules \
        --enable-zero-configuration --disable-openmp --disable-opencl --disable-docs \
        --without-magick-plus-plus --without-perl --without-x --without-gdi32 \
        --with-png --with-zlib \
        --without-bzlib --without-zstd --without-lzma --without-jpeg --without-tiff \
        --without-webp --without-lcms --without-xml --without-fontconfig --without-freetype \
        --without-raqm --without-djvu --without-fftw --without-fpx --without-flif \
        --without-gslib --without-gvc --without-heic --without-jbig --without-jxl \
        --without-openjp2 --without-lqr --without-openexr --without-pango --without-raw \
        --without-rsvg --without-wmf --without-autotrace --without-dps \
        --without-dmalloc --without-jemalloc --without-tcmalloc --without-umem
    # nt-base.c calls WSAStartup; Winsock goes in after configure, which would
    # otherwise find socket() and take the POSIX distributed-cache code.
    grep -q '^LIBS = $' Makefile
    sed -i 's/^LIBS = $/LIBS = -lws2_32/' Makefile
    # Only the library, its headers and pkg-config files: no utilities.
    make -j"$JOBS" install-libLTLIBRARIES install-pkgconfigDATA install-magickincHEADERS \
        install-magickincarchHEADERS DESTDIR="$STAGE"
    # MagickWand comes with the same make target; libvips needs MagickCore only.
    rm -f "$STAGE$PREFIX/bin/libMagickWand"* "$STAGE$PREFIX/lib/libMagickWand"* \
        "$STAGE$PREFIX/lib/pkgconfig/"*Wand*.pc "$STAGE$PREFIX/lib/pkgconfig/ImageMagick"*.pc
}
