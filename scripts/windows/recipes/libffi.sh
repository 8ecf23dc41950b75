depends=()

build() {
    run_configure --disable-docs --disable-multi-os-directory --disable-symvers
    make_install
    rm -rf "$STAGE$PREFIX/share/man" "$STAGE$PREFIX/share/info"
}
