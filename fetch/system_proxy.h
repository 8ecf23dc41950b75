#pragma once
// Windows users set their proxy in the system's Internet Options, which libcurl
// never reads: it takes only the proxy variables. These turn the one into the other.
#include <string>

#include "common/platform.h"

namespace norvelle::fetch::detail {

// libcurl's proxy variables; an empty member is left unset.
struct ProxyVariables {
    std::string http_proxy;
    std::string https_proxy;
    std::string no_proxy;
};

// The system's manual proxy as libcurl's variables. "host:port" serves both
// schemes, "http=host:port;https=host:port" each its own (a "socks=" entry those
// without one). Bypass entries: "<local>" becomes the loopback names, "*.corp.cn"
// ".corp.cn", "10.*" "10.0.0.0/8"; an entry libcurl cannot express is left out.
// A PAC script or automatic detection gives nothing: it is left to the variables.
ProxyVariables proxy_variables(const platform::ProxySettings& settings);

// Once per process: unless a proxy variable is set, sets the variables from the
// current user's system proxy. Nothing happens where the system has none to
// give (everywhere but Windows).
void use_system_proxy();

}  // namespace norvelle::fetch::detail
