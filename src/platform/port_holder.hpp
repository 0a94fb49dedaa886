#pragma once
// Whether the process holding the gateway port is another copy of this application, judged from its
// command line as the process table shows it (an application bundle path on macOS).

#include <string_view>

namespace zv::platform {

bool port_holder_is_another_zorvane(std::string_view command_line);

}  // namespace zv::platform
