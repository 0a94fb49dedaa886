// A stand-in for the application's executable in the update tests: it prints the version it was built as.
#include <cstdio>

int main() {
  std::puts(ZV_PROBE_VERSION);
  return 0;
}
