depends=()

# Qt's Chinese catalogues, compiled with the host's lrelease (qttools5-dev-tools,
# the same Qt release). qtbase_zh_CN is what the programs load; qt_zh_CN is
# Qt's meta catalogue, which loads only when every catalogue it names is beside
# it, hence the three it names besides qtbase.
build() {
    local lrelease=/usr/lib/qt5/bin/lrelease name
    [ -x "$lrelease" ] || { echo "lrelease not found (Debian's qttools5-dev-tools)" >&2; return 1; }
    mkdir -p "$STAGE$PREFIX/translations"
    for name in qtbase qtscript qtmultimedia qtxmlpatterns qt; do
        "$lrelease" -silent "translations/${name}_zh_CN.ts" -qm "$STAGE$PREFIX/translations/${name}_zh_CN.qm"
    done
}

# Where the archive hands out no source of this version: Debian's own build of
# it, the same catalogues byte for byte.
binary_fallback=qttranslations5-l10n

install_binary() {
    local name
    mkdir -p "$STAGE$PREFIX/translations"
    for name in qtbase qtscript qtmultimedia qtxmlpatterns qt; do
        install -m 644 "usr/share/qt5/translations/${name}_zh_CN.qm" "$STAGE$PREFIX/translations/"
    done
}
