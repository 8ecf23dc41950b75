#pragma once
// Inside the fetch layer: the form of an address that goes on the request line.
#include <string>

#include "common/expected.h"

namespace norvelle::fetch::detail {

// The address as a browser would send it: tabs and line breaks dropped, the
// fragment cut off, and in the path and query every byte that cannot stand in
// a request (blanks, controls, non-ASCII UTF-8 bytes, a few marks) written as
// %XX; existing %XX stay. Fails, with the reason, for an address that still
// cannot be sent (no scheme or host, a blank or control in the host, a bad bracket).
Expected<std::string> request_form(const std::string& address);

}  // namespace norvelle::fetch::detail
