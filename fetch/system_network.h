#pragma once
// What an easy handle needs to reach the network the way the user's system
// does: the system's certificate store and revocation rules, and its proxy.
#include <curl/curl.h>

namespace norvelle::fetch::detail {

// Sets the platform's TLS options and exports the system proxy (system_proxy.h).
// `system_roots`: no CA file was given, so the system's store decides trust.
// Does nothing off Windows, where libcurl's own defaults are the system's.
CURLcode apply_system_network(CURL* easy, bool system_roots);

}  // namespace norvelle::fetch::detail
