/*
 * Runs an HTTP listener on an io_context driven by one background thread and passes each request
 * to the handler registered under "METHOD /path". Handlers are coroutines on that single thread,
 * so one that blocks instead of awaiting holds up the other requests too. The test's thread shares
 * the handler map and the request list with it under the mutex.
 */
#include "support/stand_in_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

namespace zv::testing {

namespace asio = boost::asio;

struct StandInService::Impl {
  std::string address;
  mutable std::mutex mutex;
  std::map<std::string, ServiceHandler> handlers;  // "METHOD /path"
  std::vector<ServiceRequest> requests;
  std::thread thread;
  // Last, so that the requests still in progress when it goes find everything above in place.
  asio::io_context io;

  asio::awaitable<http::Response> handle(http::Request& request) {
    ServiceRequest recorded;
    recorded.method = request.method;
    recorded.target = request.target;
    for (const auto& [name, value] : request.headers.entries()) recorded.headers.emplace(name, value);
    recorded.body = (co_await request.read_body()).bytes;
    // The handler is copied out so that the lock is free while it runs, and on() may replace it
    // meanwhile. Both this copy and recorded live in the coroutine frame until the handler's
    // answer is ready.
    ServiceHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
      if (auto it = handlers.find(request.method + " " + request.path); it != handlers.end()) handler = it->second;
    }
    if (!handler) co_return http::Response::text(404, "no such path");
    co_return co_await handler(recorded);
  }
};

StandInService::StandInService() : impl_(std::make_unique<Impl>()) {
  auto listener = http::Listener::bind(impl_->io.get_executor(), "127.0.0.1:0");
  if (!listener) throw std::runtime_error("stand-in service: " + listener.error());
  impl_->address = listener->local_address();
  Impl* impl = impl_.get();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(
      impl_->io,
      http::serve(std::move(listener).value(), [impl](http::Request& request) { return impl->handle(request); }),
      asio::detached);
  impl_->thread = std::thread([impl] { impl->io.run(); });
}

StandInService::~StandInService() {
  // stop() makes run() return without waiting for open requests; their coroutines are destroyed
  // with io, after the join.
  impl_->io.stop();
  impl_->thread.join();
}

std::string StandInService::base_url() const { return "http://" + impl_->address; }

void StandInService::on(const std::string& method, const std::string& path, ServiceHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[method + " " + path] = std::move(handler);
}

void StandInService::reply(const std::string& method, const std::string& path, http::Response response) {
  on(method, path, [response](const ServiceRequest&) -> asio::awaitable<http::Response> { co_return response; });
}

std::vector<ServiceRequest> StandInService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<ServiceRequest> StandInService::requests_for(const std::string& path) const {
  std::vector<ServiceRequest> out;
  for (auto& r : requests()) {
    // The query is cut off before comparing, so "/a?b=1" matches "/a".
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zv::testing
