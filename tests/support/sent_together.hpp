#pragma once
// Calls sent in the same moment, as a client's parallel calls are: each runs on a thread of its own, and all of them
// begin at one start signal, given once every thread is made.

#include <cstddef>
#include <future>
#include <type_traits>
#include <vector>

namespace zv::testing {

// Runs `call(i)` for each i below `count` at one start signal; what each gives, in order.
template <class Call>
std::vector<std::future<std::invoke_result_t<Call&, std::size_t>>> sent_together(std::size_t count, Call call) {
  std::promise<void> go;
  const std::shared_future<void> together = go.get_future().share();
  std::vector<std::future<std::invoke_result_t<Call&, std::size_t>>> sent;
  for (std::size_t i = 0; i < count; ++i) {
    sent.push_back(std::async(std::launch::async, [together, call, i]() mutable {
      together.wait();
      return call(i);
    }));
  }
  go.set_value();
  return sent;
}

}  // namespace zv::testing
