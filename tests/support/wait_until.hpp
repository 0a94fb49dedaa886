#pragma once
// Waiting in tests for a state that other threads or processes bring about: the condition is looked at every few
// milliseconds on real time until it holds or the limit passes. The limit only bounds a test that would otherwise
// hang; no test relies on it for its outcome.

#include <chrono>
#include <thread>

namespace zv::testing {

template <class Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zv::testing
