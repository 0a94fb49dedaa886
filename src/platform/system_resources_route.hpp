#pragma once
// GET "/api/system/resources": the machine-resources summary, behind the gateway key like the dashboard's other
// routes.

#include "gateway/gateway.hpp"

namespace zv::platform {

gateway::RouteRegistrar system_resources_routes();

}  // namespace zv::platform
