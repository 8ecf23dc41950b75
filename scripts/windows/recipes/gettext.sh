depends=()

# GLib needs libintl even with NLS off (meson falls back to a wrap that would
# download). Only gettext-runtime's intl/ is built: libintl-8.dll and libintl.h.
# No iconv exists for mingw here; libintl works without it (UTF-8 catalogues only).
build() {
    cd gettext-runtime
    run_configure --disable-java --disable-csharp --disable-libasprintf --disable-openmp \
        --disable-curses --without-libiconv-prefix --without-libintl-prefix \
        --without-emacs --without-bzip2 --without-xz am_cv_func_iconv=no
    make -C intl -j"$JOBS"
    make -C intl install DESTDIR="$STAGE"
}
