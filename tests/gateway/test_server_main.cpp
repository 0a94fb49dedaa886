// A gateway in a process of its own: `gateway_test_server ADDRESS DATA_DIR [CHILD_PID_FILE]`. Used by the tests
// that need a real process (signals, a second copy on a taken port, a closed stderr). With CHILD_PID_FILE it
// first starts a long-running child standing in for an engine, writes its pid there and lets the signal task
// kill it. Besides the gateway's routes it serves "POST /test/write-stderr", which writes one line to stderr and
// answers with the outcome of that write: "ok" or the error's text.
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "composition/gateway_start.hpp"
#include "gateway/gateway.hpp"

using namespace zv::gateway;

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: gateway_test_server ADDRESS DATA_DIR [CHILD_PID_FILE]\n");
    return 2;
  }
  zv::context::GatewayConfig config;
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
  config.route_registrars.push_back([](zv::http::Router& router, const std::shared_ptr<zv::context::AppCtx>&) {
    router.post("/test/write-stderr", [](zv::http::Request&) -> boost::asio::awaitable<zv::http::Response> {
      const bool written = std::fputs("Zorvane test server: a line for stderr\n", stderr) >= 0;
      const int error = errno;
      co_return zv::http::Response::text(200, written ? "ok" : std::strerror(error));
    });
  });
  zv::gateway::Runtime runtime(2);
  auto started = zv::composition::start_gateway(runtime, std::move(config));
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
