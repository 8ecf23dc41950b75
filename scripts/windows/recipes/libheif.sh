depends=(dav1d libde265)

# Decoding only: AVIF through dav1d, HEIC through libde265, both built into
# the DLL (no plugin loading, so no plugin folder to ship); every encoder off.
build() {
    run_cmake -DENABLE_PLUGIN_LOADING=OFF \
        -DWITH_DAV1D=ON -DWITH_DAV1D_PLUGIN=OFF \
        -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF \
        -DWITH_X265=OFF -DWITH_AOM_ENCODER=OFF -DWITH_AOM_DECODER=OFF \
        -DWITH_SvtEnc=OFF -DWITH_RAV1E=OFF \
        -DWITH_EXAMPLES=OFF -DWITH_DEFLATE_HEADER_COMPRESSION=OFF
    # A decoder left out only shows at run time ("unsupported codec"): check both are linked in.
    local imports
    imports="$("$OBJDUMP" -p "$STAGE$PREFIX/bin/libheif.dll" | grep 'DLL Name')"
    local dll
    for dll in libdav1d.dll libde265.dll; do
        grep -q "$dll" <<<"$imports" || { echo "libheif.dll does not link $dll" >&2; return 1; }
    done
    # A GNOME thumbnailer entry: nothing on Windows reads it.
    rm -rf "$STAGE$PREFIX/share/thumbnailers"
}
