depends=(zlib nghttp2)

# libcurl only, for http and https: TLS through Windows' own Schannel (and its
# certificate store), HTTP/2 through nghttp2, host names through Windows' own
# IDN (IdnToAscii in normaliz.dll), the threaded resolver and zlib for
# Content-Encoding. Everything else optional is off rather than auto-detected.
build() {
    run_cmake -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_TESTS=ON \
        -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DCURL_WERROR=OFF \
        -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
        -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
        -DCURL_USE_MBEDTLS=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_WOLFSSL=OFF \
        -DCURL_WINDOWS_SSPI=ON \
        -DUSE_NGHTTP2=ON -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
        -DUSE_WIN32_IDN=ON -DUSE_LIBIDN2=OFF \
        -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF \
        -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
        -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
        -DENABLE_UNIX_SOCKETS=OFF -DENABLE_WEBSOCKETS=OFF
    # curl-config is a shell script for Unix builds; the CMake package and libcurl.pc remain.
    rm -f "$STAGE$PREFIX/bin/curl-config"
}
