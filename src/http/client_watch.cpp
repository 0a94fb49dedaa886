#include "http/client_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zv::http {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Arms the watch once the handler has read the whole body.
class WatchedBody final : public BodySource {
 public:
  WatchedBody(std::shared_ptr<BodySource> inner, ClientWatch& watch) : inner_(std::move(inner)), watch_(watch) {}

  asio::awaitable<BodyRead> read(std::size_t limit) override {
    BodyRead read = co_await inner_->read(limit);
    if (read.outcome == BodyRead::Outcome::ok) watch_.arm();
    co_return read;
  }

 private:
  std::shared_ptr<BodySource> inner_;
  ClientWatch& watch_;
};

}  // namespace

ClientWatch::ClientWatch(asio::ip::tcp::socket& socket, std::function<bool()> input_idle)
    : socket_(socket),
      input_idle_(std::move(input_idle)),
      arming_(socket.get_executor(), asio::steady_timer::time_point::max()) {}

std::shared_ptr<BodySource> ClientWatch::watch_after(std::shared_ptr<BodySource> body) {
  return std::make_shared<WatchedBody>(std::move(body), *this);
}

void ClientWatch::arm() {
  if (armed_ || !input_idle_()) return;
  armed_ = true;
  arming_.cancel();
}

asio::awaitable<bool> ClientWatch::until_client_gone() {
  // Cancellation (the handler finished first) ends the watch with false rather than an exception: it is the
  // outcome of nearly every request, and throwing costs more than the rest of a small request's handling.
  if (!armed_) {
    co_await arming_.async_wait(use_tuple);
    if (!armed_) co_return false;
  }
  // A one-byte peek rather than a wait for readability: the socket was drained by the request's own reads, so
  // the peek is queued without a system call, where a wait would re-register the socket with the reactor.
  char byte = 0;
  auto [ec, peeked] = co_await socket_.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                                     use_tuple);
  if (ec == asio::error::operation_aborted) co_return false;
  if (ec || peeked == 0) co_return true;  // closed by the client (end of stream), or reset
  // The client sent its next request before this one was answered: it is still there, and the socket stays
  // readable until that request is read, so there is nothing more to watch.
  asio::steady_timer never(socket_.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(use_tuple);
  co_return false;
}

asio::awaitable<std::optional<Response>> ClientWatch::run(asio::awaitable<Response> work) {
  const auto executor = co_await asio::this_coro::executor;
  // Whichever ends first, the work (answered or failed) or the watch (the client left), cancels the other; the
  // group completes once both have ended.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                       asio::co_spawn(executor, until_client_gone(), asio::deferred));
  auto [order, work_failure, response, watch_failure, client_gone] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !watch_failure && client_gone) co_return std::nullopt;
  if (work_failure) std::rethrow_exception(work_failure);
  co_return std::move(response);
}

}  // namespace zv::http
