/*
 * Checks how proxy settings in the Windows form become the http, https and bypass strings meant
 * for libcurl, one table row at a time.
 */
#include "fetch/system_proxy.h"

#include <gtest/gtest.h>

#include <vector>

using norvelle::fetch::detail::proxy_variables;
using norvelle::fetch::detail::ProxyVariables;
using norvelle::platform::ProxySettings;

namespace {

TEST(SystemProxy, WindowsSettingsBecomeLibcurlVariables) {
    struct Case {
        const char* name;
        ProxySettings settings;
        ProxyVariables expected;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"automatic only: left to the variables", {"", "<local>", true}, {}},
        {"one proxy for both schemes", {"10.0.0.1:8080", "", false}, {"10.0.0.1:8080", "10.0.0.1:8080", ""}},
        {"per scheme", {"http=web:80;https=secure:443;ftp=f:21", "", false}, {"web:80", "secure:443", ""}},
        {"https only: plain http goes direct", {"https=secure:443", "", false}, {"", "secure:443", ""}},
        {"socks for the schemes without their own", {"socks=s:1080;https=secure:443", "", false},
         {"socks4://s:1080", "secure:443", ""}},
        {"bypass list",
         {"proxy.corp.cn:3128", "<local>;*.corp.cn; intranet:8080 ;10.*;192.168.*.*;*.a.*;*", false},
         {"proxy.corp.cn:3128", "proxy.corp.cn:3128",
          "localhost,127.0.0.1,::1,.corp.cn,intranet,10.0.0.0/8,192.168.0.0/16,*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyVariables v = proxy_variables(c.settings);
        EXPECT_EQ(v.http_proxy, c.expected.http_proxy);
        EXPECT_EQ(v.https_proxy, c.expected.https_proxy);
        EXPECT_EQ(v.no_proxy, c.expected.no_proxy);
    }
}

}  // namespace
