#pragma once
// The signal task: on SIGINT or SIGTERM, writes one Live Log line, aborts every stream in flight and gives the
// clients' streams a moment (two seconds at most) to send their closing events, kills every tracked engine,
// download and set-up child process and ends the process with status 0. And SIGPIPE, which must never end the
// process.
//
// The process ends with _Exit, not by unwinding, on purpose: by then every change is on disk (a state change saves
// before it returns), every client has had its closing events, and the engines are killed. Unwinding would have to
// join the runtime's I/O threads, the blocking pool and the detached tasks still holding engine connections,
// timers and tool runs; one of them stuck in a system call would keep the process, and the gateway's port, alive
// after the signal. The operating system releases the rest.

#include <functional>
#include <memory>

#include "context/gateway_config.hpp"

namespace zv::gateway {

// Installs the SIGTERM listener, then the SIGINT listener (printing the failure and giving up when one cannot
// be installed) on the context's runtime.
void spawn_signal_task(const std::shared_ptr<context::AppCtx>& ctx, context::TrackedChildKillers killers);

// Keeps SIGPIPE from ending the process: a write to a pipe nobody reads any more (stderr after the terminal
// that started the gateway went away, for example) fails with EPIPE instead. Child processes started later
// still get the default SIGPIPE behaviour.
void ignore_broken_pipe_signal();

}  // namespace zv::gateway
