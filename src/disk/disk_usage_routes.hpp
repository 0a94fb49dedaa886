#pragma once
// The dashboard's disk-usage routes: the report (walked on the blocking pool), the category reclaim and the
// leftover-directory reclaim.

#include "gateway/gateway.hpp"

namespace zv::disk {

gateway::RouteRegistrar disk_usage_routes();

}  // namespace zv::disk
