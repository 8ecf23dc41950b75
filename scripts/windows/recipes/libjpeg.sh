depends=()

# libjpeg-turbo with its nasm SIMD code; the libjpeg 6.2 API (libjpeg-62.dll) only.
build() {
    run_cmake -DENABLE_SHARED=ON -DENABLE_STATIC=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON \
        -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF -DWITH_12BIT=OFF -DWITH_JAVA=OFF
    # cjpeg, djpeg and the other programs have no switch of their own.
    rm -f "$STAGE$PREFIX/bin/"*.exe
    rm -rf "$STAGE$PREFIX/share/man" "$STAGE$PREFIX/share/doc"
}
