#pragma once
// The dashboard's JSON routes: Live Log, guard settings, status panels, stream abort, the alert lists and the
// catalog check.

#include <string>

#include "context/gateway_config.hpp"
#include "dashboard/catalog_check.hpp"

namespace zv::dashboard {

// `update_service_url`: scheme and host of the update service that publishes the catalog document.
context::RouteRegistrar dashboard_routes(std::string update_service_url = std::string(kDefaultUpdateServiceUrl));

}  // namespace zv::dashboard
