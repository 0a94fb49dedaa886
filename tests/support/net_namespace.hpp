#pragma once
// A network namespace of its own for one test, with its loopback up: a program run in it may listen on a fixed
// port (the gateway's 127.0.0.1:54321) without meeting the tests that run beside it. Made with iproute2's
// `ip netns`, which needs root. Removed when the object goes; namespaces left behind by a test process that
// died are removed by the next one made.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

class NetNamespace {
 public:
  // None, with the reason, when namespaces cannot be made here (not root, no iproute2).
  static std::optional<NetNamespace> create(std::string* why_not = nullptr);

  NetNamespace(NetNamespace&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
  NetNamespace& operator=(NetNamespace&&) = delete;
  NetNamespace(const NetNamespace&) = delete;
  ~NetNamespace();

  const std::string& name() const { return name_; }
  // `argv` run inside the namespace: "ip netns exec NAME argv..." (ip executes the program in its own place, so
  // the process id is the program's).
  std::vector<std::string> command(std::vector<std::string> argv) const;

  // Runs `f` on a thread of its own that has joined the namespace (the sockets it makes live there, and stay
  // there) and returns its result; what `f` throws is thrown here.
  template <class F>
  auto run_inside(F f) const {
    std::optional<decltype(f())> result;
    std::exception_ptr failure;
    std::thread([&] {
      try {
        enter_on_this_thread();
        result.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // A socket of the calling process listening on 127.0.0.1:`port` inside the namespace, as a program that is not
  // Zorvane holds the port; -1 when it cannot be made. The caller closes it.
  int listen_on_loopback(std::uint16_t port) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  void enter_on_this_thread() const;
  std::string name_;
};

}  // namespace zv::testing
