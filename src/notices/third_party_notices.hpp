#pragma once
// The notices of the open-source software the program carries (assets/third-party-licenses.txt, compiled in), and
// the route that serves them: GET "/third-party-licenses.txt", no key.

#include <string_view>

#include "context/gateway_config.hpp"

namespace zv::notices {

std::string_view third_party_notices_text();

context::RouteRegistrar third_party_notices_routes();

}  // namespace zv::notices
