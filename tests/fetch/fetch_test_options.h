#pragma once
// Short time-outs, so tests of failures stay fast; users get the real ones.
#include <chrono>
#include <string>

#include "fetch/fetch.h"

namespace norvelle::test {

inline fetch::FetchOptions fast_options(const std::string& ca_file = {}) {
    using namespace std::chrono_literals;
    fetch::FetchOptions o;
    o.probe_connect_timeout = 500ms;
    o.probe_read_timeout = 300ms;
    o.download_connect_timeout = 500ms;
    o.download_read_timeout = 300ms;
    o.ca_file = ca_file;
    o.wait = [](std::chrono::milliseconds) { return true; };  // retries go at once
    return o;
}

}  // namespace norvelle::test
