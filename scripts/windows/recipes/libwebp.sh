depends=()

# libwebp, libwebpmux and libwebpdemux (libvips needs all three); no programs,
# so none of the image libraries they would read.
build() {
    run_configure --enable-libwebpmux --enable-libwebpdemux --disable-libwebpdecoder \
        --disable-libwebpextras --disable-png --disable-jpeg --disable-tiff --disable-gif \
        --disable-wic --disable-gl --disable-sdl
    make_install
    rm -f "$STAGE$PREFIX/bin/"*.exe
    rm -rf "$STAGE$PREFIX/share/man"
}
