depends=()

# HEVC decoding for libheif's HEIC: the library only (dec265 and SDL off).
build() {
    run_cmake -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF -DDISABLE_SSE=OFF \
        -DVERSION=1.0.11  # libde265.pc.in wants it, its CMake never sets it
}
