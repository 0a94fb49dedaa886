#pragma once
// GET "/api/system/resources": the machine-resources summary, behind the gateway key like the dashboard's other
// routes.

#include "context/gateway_config.hpp"

namespace zv::platform {

context::RouteRegistrar system_resources_routes();

}  // namespace zv::platform
