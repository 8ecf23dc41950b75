depends=()

build() {
    run_configure --without-jpeg --without-tiff --without-zlib
    make_install
    # The utilities (transicc, psicc, linkicc) are always built.
    rm -f "$STAGE$PREFIX/bin/"*.exe
    rm -rf "$STAGE$PREFIX/share/man"
}
