depends=()

# AV1 decoding for libheif's AVIF; nasm assembles its x86 kernels.
build() {
    run_meson -Denable_asm=true -Denable_tools=false -Denable_examples=false \
        -Denable_tests=false -Denable_docs=false -Dlogging=false
}
