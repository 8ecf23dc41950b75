depends=(zlib glib expat libjpeg libpng libwebp tiff lcms2 libexif libimagequant imagemagick libheif)

# The C and C++ libraries with the loaders and savers the program uses. No
# modules on Windows: the magick and heif loaders are linked into libvips itself.
# cgif is not in the pins (Debian's archive here lacks its source), so .gif is
# saved through ImageMagick (magicksave_gif), whose options differ from gifsave's.
# orc is left out for the same reason: libvips' C paths round a little
# differently from its vector ones, so resized pictures differ from the Linux
# build's by a level here and there.
build() {
    run_meson -Dmodules=disabled -Dcplusplus=true -Ddeprecated=true -Dexamples=false \
        -Ddoxygen=false -Dgtk_doc=false -Dintrospection=false -Dvapi=false \
        -Djpeg=enabled -Dpng=enabled -Dwebp=enabled -Dtiff=enabled -Dlcms=enabled \
        -Dexif=enabled -Dzlib=enabled -Dimagequant=enabled -Dcgif=disabled \
        -Dmagick=enabled -Dmagick-package=MagickCore -Dmagick-module=disabled \
        -Dheif=enabled -Dheif-module=disabled \
        -Dnsgif=true -Dppm=true -Danalyze=true -Dradiance=true \
        -Dcfitsio=disabled -Dfftw=disabled -Dfontconfig=disabled -Dgsf=disabled \
        -Djpeg-xl=disabled -Djpeg-xl-module=disabled -Dmatio=disabled -Dnifti=disabled \
        -Dopenexr=disabled -Dopenjpeg=disabled -Dopenslide=disabled -Dopenslide-module=disabled \
        -Dorc=disabled -Dpangocairo=disabled -Dpdfium=disabled -Dpoppler=disabled \
        -Dpoppler-module=disabled -Dquantizr=disabled -Drsvg=disabled -Dspng=disabled
    # The command-line tools are always built; messages stay English (no catalogues).
    rm -f "$STAGE$PREFIX/bin/"*.exe
    rm -rf "$STAGE$PREFIX/share/locale" "$STAGE$PREFIX/share/doc"
}
