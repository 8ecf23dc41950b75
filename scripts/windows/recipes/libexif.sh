depends=()

# The tarball carries no configure script: it is generated, as Debian does.
build() {
    autoreconf -fi >/dev/null
    run_configure --disable-nls --disable-docs --without-libiconv-prefix --without-libintl-prefix
    make_install
    rm -rf "$STAGE$PREFIX/share/doc"
}
