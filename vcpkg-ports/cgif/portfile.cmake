# cgif's header declares no DLL exports: a static library, linked into libvips.
vcpkg_check_linkage(ONLY_STATIC_LIBRARY)

# v0.5.3, by its commit (git needs no archive checksum).
vcpkg_from_git(
    OUT_SOURCE_PATH SOURCE_PATH
    URL https://github.com/dloebl/cgif
    REF b4fd26662122eefd53ed12e7ff9b89990455bbbe
    FETCH_REF "v${VERSION}"
    HEAD_REF main
)

vcpkg_configure_meson(
    SOURCE_PATH "${SOURCE_PATH}"
    OPTIONS
        -Dexamples=false
        -Dtests=false
        -Dfuzzer=false
)
vcpkg_install_meson()
vcpkg_fixup_pkgconfig()

vcpkg_install_copyright(FILE_LIST "${SOURCE_PATH}/LICENSE")
