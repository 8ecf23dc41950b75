depends=()

# The shared library with its CMake package (targets pugixml::pugixml and,
# for find_package without a version, pugixml); tests off.
build() {
    run_cmake -DBUILD_TESTING=OFF -DPUGIXML_BUILD_TESTS=OFF \
        -DPUGIXML_BUILD_SHARED_AND_STATIC_LIBS=OFF -DPUGIXML_USE_VERSIONED_LIBDIR=OFF \
        -DPUGIXML_USE_POSTFIX=OFF
}
