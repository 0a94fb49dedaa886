#pragma once
// The headless gateway as the zorvane executable runs it without a desktop: composed, serving on the fixed
// address until SIGINT or SIGTERM ends the process.

#include <string_view>

namespace zv::app {

// The process's exit status when the gateway cannot start (0 when another copy of Zorvane already serves its
// address, said in one line on stderr); does not return while it serves. `unopened_display`: the display the
// desktop executable could not open (session_display()), which serving then names on stderr and in the Live Log
// beside the dashboard's address; empty when no display was tried.
int run_headless(std::string_view unopened_display = {});

}  // namespace zv::app
