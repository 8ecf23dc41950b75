depends=(zlib)

build() {
    run_configure --without-binconfigs --enable-unversioned-libpng-pc
    make_install
    rm -f "$STAGE$PREFIX/bin/"*.exe
    rm -rf "$STAGE$PREFIX/share/man"
}
