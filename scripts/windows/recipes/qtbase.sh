depends=()

# Qt 5 for Windows: QtCore, QtGui, QtWidgets with the windows platform plugin,
# the Vista style and the ICO/JPEG/GIF image plugins; the host tools (qmake, moc,
# rcc, uic) are Linux programs in $PREFIX/bin, where Qt's CMake files look for them.
# Its third-party libraries are Qt's bundled copies, so it needs no other recipe.
build() {
    # The mkspec names its tools as ${CROSS_COMPILE}gcc etc.: a folder of links
    # makes that the posix-thread compiler whatever the alternatives say.
    local tools="$PWD/_cross-tools" tool
    mkdir -p "$tools"
    for tool in ar nm objcopy objdump ranlib strip windres dlltool; do
        ln -sf "$(command -v "$HOST-$tool")" "$tools/$HOST-$tool"
    done
    ln -sf "$(command -v "$CC")" "$tools/$HOST-gcc"
    ln -sf "$(command -v "$CXX")" "$tools/$HOST-g++"

    # configure builds qmake for the host: the target's flags must not reach it.
    unset CC CXX AR RANLIB NM STRIP WINDRES RC DLLTOOL OBJDUMP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
    export MAKEFLAGS="-j$JOBS"

    # -no-feature-tabletevent: Debian's dfsg tarball drops the wintab header the
    # windows plugin includes otherwise. The modules the programs do not use
    # (Network, Sql, Test, Xml, Concurrent, PrintSupport) are not built at all.
    ./configure -xplatform win32-g++ -device-option CROSS_COMPILE="$tools/$HOST-" \
        -prefix "$PREFIX" -release -shared -strip -opensource -confirm-license \
        -nomake examples -nomake tests -no-compile-examples \
        -no-opengl -no-angle -no-dbus -no-icu -no-direct2d -no-vulkan -no-zstd \
        -no-freetype -no-fontconfig -no-pkg-config -no-glib -no-iconv \
        -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-harfbuzz \
        -no-feature-network -no-feature-sql -no-feature-testlib -no-feature-xml \
        -no-feature-concurrent -no-feature-printer -no-feature-tabletevent \
        -no-feature-sessionmanager -no-feature-systemtrayicon

    make
    make install INSTALL_ROOT="$STAGE"
}
