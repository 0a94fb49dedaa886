// Saves the state file over and over until it is killed. The crash test kills it at random points and checks
// what is left on disk. Argument: the state file's path. Writes "saving" to standard output once its first save
// of this run has landed.
#include <cstdio>

#include "state/app_state.hpp"
#include "state/state_crash_payload.hpp"

using namespace zv::state;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: state_crash_helper STATE_FILE\n", stderr);
    return 2;
  }
  auto app = zv::state::AppState::load(argv[1]);
  if (!app->get_llama_calibration("big")) {
    if (!app->set_llama_calibration("big", zv::state_test::crash_payload()).ok()) return 1;
  }
  std::uint64_t counter = app->get_last_update_check_at_ms().value_or(0);
  if (!app->set_last_update_check_at_ms(++counter).ok()) return 1;
  std::fputs("saving\n", stdout);
  std::fflush(stdout);
  for (;;) {
    if (!app->set_last_update_check_at_ms(++counter).ok()) return 1;
  }
}
