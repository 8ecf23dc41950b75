#include "fetch/system_network.h"

#include <cstring>

#include "fetch/system_proxy.h"

namespace norvelle::fetch::detail {

CURLcode apply_system_network(CURL* easy, bool system_roots) {
#ifdef _WIN32
    use_system_proxy();
    long options = 0;
    // Only OpenSSL needs telling to use the Windows store; Schannel uses it anyway.
    if (system_roots) options |= CURLSSLOPT_NATIVE_CA;
    // Schannel fails a connection whose certificate's revocation server cannot be
    // reached (common behind company firewalls); browsers carry on, and so do we.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->ssl_version && std::strstr(info->ssl_version, "Schannel"))
        options |= CURLSSLOPT_REVOKE_BEST_EFFORT;
    if (options == 0) return CURLE_OK;
    return curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, options);
#else
    (void)easy;
    (void)system_roots;
    return CURLE_OK;
#endif
}

}  // namespace norvelle::fetch::detail
