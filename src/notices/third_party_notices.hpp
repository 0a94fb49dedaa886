#pragma once
// The notices of the open-source software the program carries (assets/third-party-licenses.txt, compiled in), and
// the route that serves them: GET "/third-party-licenses.txt", no key.

#include <string_view>

#include "gateway/gateway.hpp"

namespace zv::notices {

std::string_view third_party_notices_text();

gateway::RouteRegistrar third_party_notices_routes();

}  // namespace zv::notices
