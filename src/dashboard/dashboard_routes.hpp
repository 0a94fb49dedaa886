#pragma once
// The dashboard's JSON routes: Live Log, guard settings, status panels, stream abort and the stand-ins of the
// route table's routes whose subsystem is not built yet. Register after every other area, so a stand-in never
// takes a (method, path) that another area serves.

#include "gateway/gateway.hpp"

namespace zv::dashboard {

gateway::RouteRegistrar dashboard_routes();

}  // namespace zv::dashboard
