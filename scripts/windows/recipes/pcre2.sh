depends=()

# GLib uses the 8-bit library only; no JIT (GLib runs without it), no programs.
build() {
    run_configure --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 --disable-jit \
        --disable-pcre2grep-libz --disable-pcre2grep-libbz2 --disable-pcre2test-libreadline \
        --disable-pcre2test-libedit
    make_install
    rm -rf "$STAGE$PREFIX/bin/"*.exe "$STAGE$PREFIX/share/man" "$STAGE$PREFIX/share/doc"
}
