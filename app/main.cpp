// The zorvane executable: takes no arguments and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int received = 0;
  sigwait(&stop_signals, &received);
  return EXIT_SUCCESS;
}
