#pragma once
// The dashboard's JSON routes: Live Log, guard settings, status panels, stream abort and the stand-ins of the
// route table's routes whose subsystem is not built yet. Register after every other area, so a stand-in never
// takes a (method, path) that another area serves.

#include <string>

#include "context/gateway_config.hpp"
#include "dashboard/catalog_check.hpp"

namespace zv::dashboard {

// `update_service_url`: scheme and host of the update service that publishes the catalog document.
context::RouteRegistrar dashboard_routes(std::string update_service_url = std::string(kDefaultUpdateServiceUrl));

}  // namespace zv::dashboard
