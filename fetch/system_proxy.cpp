/*
 * Translates the system's proxy settings into the environment variables libcurl reads.
 * use_system_proxy fetches the settings once and passes them through proxy_variables, which splits
 * the server and bypass lists and hands each bypass entry to bypass_entry, with numeric_wildcard
 * for address patterns. Between these steps an empty string means "nothing to express" and is
 * dropped. The variables belong to the whole process, so they have to be in place before a
 * transfer looks for its proxy.
 */
#include "fetch/system_proxy.h"

#include <cctype>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/text.h"

namespace norvelle::fetch::detail {
namespace {

// Runs of separators yield no empty items, so "a; b" gives "a" and "b".
std::vector<std::string> split_list(std::string_view s) {
    std::vector<std::string> items;
    std::string item;
    for (char c : s) {
        if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!item.empty()) items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) items.push_back(item);
    return items;
}

// "10.*" and "192.168.*.*" as CIDR ranges; anything else with a star is no range.
std::string numeric_wildcard(const std::string& entry) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = entry.find('.', start);
        // For the last part dot is npos, and substr cuts the oversized length down to the end of
        // the string.
        parts.push_back(entry.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 4) return {};
    std::vector<std::string> fixed;
    bool in_stars = false;
    for (const std::string& p : parts) {
        if (p == "*") {
            // Once a star is seen, only stars may follow, because a CIDR prefix covers leading
            // octets: "10.*.5" is refused. The length test comes before stoi, which therefore sees
            // three digits at most.
            in_stars = true;
        } else if (in_stars || p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
                   std::stoi(p) > 255) {
            return {};
        } else {
            fixed.push_back(p);
        }
    }
    if (!in_stars || fixed.empty()) return {};
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) out += (i ? "." : "") + (i < fixed.size() ? fixed[i] : std::string("0"));
    return out + "/" + std::to_string(8 * fixed.size());
}

std::string bypass_entry(std::string entry) {
    if (text::to_lower_ascii(entry) == "<local>") return "localhost,127.0.0.1,::1";
    if (const std::size_t scheme = entry.find("://"); scheme != std::string::npos) entry.erase(0, scheme + 3);
    // libcurl takes a lone star to mean that no host uses the proxy, so it passes unchanged.
    if (entry == "*") return entry;
    if (entry.find('*') == std::string::npos) {
        // libcurl matches names only: a port is dropped.
        const std::size_t colon = entry.find(':');
        // A single colon marks a port, so "intranet:8080" becomes "intranet". Two or more mean an
        // IPv6 address such as "::1", which must stay whole.
        if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) entry.erase(colon);
        return entry;
    }
    if (text::starts_with(entry, "*.") && entry.find('*', 1) == std::string::npos) return entry.substr(1);
    // The entry holds a star by now, so it is not empty and its first character can be read.
    if (entry[0] == '*' && entry.find('*', 1) == std::string::npos) return entry.substr(1);
    return numeric_wildcard(entry);
}

}  // namespace

ProxyVariables proxy_variables(const platform::ProxySettings& settings) {
    ProxyVariables out;
    std::string any, socks;
    for (const std::string& entry : split_list(settings.proxy)) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            if (any.empty()) any = entry;
            continue;
        }
        const std::string scheme = text::to_lower_ascii(entry.substr(0, eq));
        const std::string value = entry.substr(eq + 1);
        if (value.empty()) continue;
        if (scheme == "http" && out.http_proxy.empty()) out.http_proxy = value;
        if (scheme == "https" && out.https_proxy.empty()) out.https_proxy = value;
        if (scheme == "socks" && socks.empty())
            socks = value.find("://") == std::string::npos ? "socks4://" + value : value;
    }
    const std::string fallback = !any.empty() ? any : socks;
    if (out.http_proxy.empty()) out.http_proxy = fallback;
    if (out.https_proxy.empty()) out.https_proxy = fallback;
    // Without a proxy there is nothing to bypass, so the bypass list is not translated.
    if (out.http_proxy.empty() && out.https_proxy.empty()) return {};

    for (const std::string& entry : split_list(settings.bypass)) {
        const std::string translated = bypass_entry(entry);
        if (translated.empty()) continue;
        if (!out.no_proxy.empty()) out.no_proxy += ',';
        out.no_proxy += translated;
    }
    return out;
}

void use_system_proxy() {
    static std::once_flag once;
    // Threads arriving during the first call wait for it to finish, so none goes on with half the
    // variables set. Later changes to the system's settings are not picked up.
    std::call_once(once, [] {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            if (platform::environment_variable(name)) return;
        const platform::ProxySettings settings = platform::system_proxy_settings();
        const ProxyVariables v = proxy_variables(settings);
        if (v.http_proxy.empty() && v.https_proxy.empty()) {
            if (settings.automatic) log::debug("系统代理使用自动配置脚本, 未采用; 可用 https_proxy 等环境变量指定代理");
            return;
        }
        if (!v.http_proxy.empty()) platform::set_environment_variable("http_proxy", v.http_proxy);
        if (!v.https_proxy.empty()) platform::set_environment_variable("https_proxy", v.https_proxy);
        // An exception list already in the environment is kept whole, not merged with the
        // system's.
        if (!v.no_proxy.empty() && !platform::environment_variable("no_proxy") &&
            !platform::environment_variable("NO_PROXY"))
            platform::set_environment_variable("no_proxy", v.no_proxy);
        log::info("使用系统代理: " + (v.http_proxy == v.https_proxy ? v.https_proxy
                                                                   : "http=" + v.http_proxy + " https=" + v.https_proxy));
    });
}

}  // namespace norvelle::fetch::detail
