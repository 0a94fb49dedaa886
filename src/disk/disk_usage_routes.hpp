#pragma once
// The dashboard's disk-usage routes: the report (walked on the blocking pool), the category reclaim and the
// leftover-directory reclaim.

#include "context/gateway_config.hpp"

namespace zv::disk {

context::RouteRegistrar disk_usage_routes();

}  // namespace zv::disk
