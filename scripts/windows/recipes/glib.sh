depends=(zlib libffi pcre2 gettext)

# glib, gobject, gio, gmodule DLLs; the command-line tools meson always builds are
# dropped from the stage. NLS off: messages stay English.
build() {
    run_meson -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dman=false \
        -Dgtk_doc=false -Ddtrace=false -Dsystemtap=false -Dsysprof=disabled \
        -Dselinux=disabled -Dxattr=false -Dlibmount=disabled -Dlibelf=disabled \
        -Doss_fuzz=disabled -Dglib_debug=disabled
    rm -f "$STAGE$PREFIX/bin/"*.exe
}
