// A gateway in a process of its own: `gateway_test_server ADDRESS DATA_DIR [CHILD_PID_FILE]`. Used by the tests
// that need a real process (signals, a second copy on a taken port). With CHILD_PID_FILE it first starts a
// long-running child standing in for an engine, writes its pid there and lets the signal task kill it.
#include <signal.h>
#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "gateway/gateway.hpp"

using namespace zv::gateway;

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: gateway_test_server ADDRESS DATA_DIR [CHILD_PID_FILE]\n");
    return 2;
  }
  zv::gateway::GatewayConfig config;
  config.listen_address = argv[1];
  config.app_data_dir = argv[2];
  if (argc == 4) {
    char sleep_program[] = "/bin/sleep";
    char duration[] = "600";
    char* child_argv[] = {sleep_program, duration, nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, sleep_program, nullptr, nullptr, child_argv, environ) != 0) return EXIT_FAILURE;
    std::ofstream(argv[3]) << child;
    config.child_killers.engine_children = [child] { ::kill(child, SIGKILL); };
  }
  zv::gateway::Runtime runtime(2);
  auto started = zv::gateway::start_gateway(runtime, std::move(config));
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
