depends=()

# HTTP/2 for libcurl: the library only. Every optional package the tools,
# examples, tests and HTTP/3 would look for is ruled out, so nothing found by
# chance changes the build.
build() {
    local off="" p
    for p in OpenSSL Libev Libcares ZLIB Libngtcp2 Libngtcp2_crypto_openssl Libnghttp3 \
             Libbpf Systemd Jansson Libevent LibXml2 Jemalloc CUnit Python3; do
        off="$off -DCMAKE_DISABLE_FIND_PACKAGE_$p=ON"
    done
    # shellcheck disable=SC2086
    run_cmake -DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=ON -DENABLE_STATIC_LIB=OFF \
        -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF -DENABLE_WERROR=OFF $off
    # An OCSP helper script and the read-me: nothing a program loads.
    rm -rf "$STAGE$PREFIX/share/nghttp2" "$STAGE$PREFIX/share/doc"
}
