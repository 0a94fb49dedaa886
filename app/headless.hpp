#pragma once
// The headless gateway as the zorvane executable runs it without a desktop: composed, serving on the fixed
// address until SIGINT or SIGTERM ends the process.

namespace zv::app {

// The process's exit status when the gateway cannot start (0 when another copy of Zorvane already serves its
// address, said in one line on stderr); does not return while it serves.
int run_headless();

}  // namespace zv::app
