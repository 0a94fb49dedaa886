#include "http/client_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <utility>

namespace zv::http {

using tcp = asio::ip::tcp;

struct ClientWatch::State {
  State(tcp::socket& s, asio::cancellation_signal& gone, std::function<bool()> idle)
      : socket(s), client_gone(gone), input_idle(std::move(idle)) {}

  tcp::socket& socket;
  asio::cancellation_signal& client_gone;
  std::function<bool()> input_idle;
  std::uint64_t request = 0;  // counts the handlers that have ended: a peek started for an earlier one is stale
  bool handling = false;      // a handler is running
  bool armed = false;         // the current request has no bytes left to read
  bool start_posted = false;  // a start of the peek waits in the executor's queue
  bool peeking = false;       // the current request's peek is outstanding
  bool gone = false;          // the client left while the current handler ran
  std::shared_ptr<ClientGoneNotice> stream_notice;  // set while a streamed response is written
  char byte = 0;                                    // where the peek puts the byte it sees
  asio::cancellation_signal stop_peek;
};

namespace {

using State = ClientWatch::State;

void on_peeked(const std::shared_ptr<State>& s, std::uint64_t request, boost::system::error_code ec,
               std::size_t peeked) {
  if (request != s->request) return;  // the handler it watched has ended since
  s->peeking = false;
  if (!s->handling || ec == asio::error::operation_aborted) return;
  // The client sent its next request before this one was answered: it is still there, and the socket stays
  // readable until that request is read, so there is nothing more to watch.
  if (!ec && peeked > 0) return;
  s->gone = true;  // closed by the client (end of stream), or reset
  if (s->stream_notice) {
    s->stream_notice->notify();
  } else {
    s->client_gone.emit(asio::cancellation_type::terminal);
  }
}

// A one-byte peek rather than a wait for readability: the socket was drained by the request's own reads, so the
// peek is queued after one attempt, where a wait would re-register the socket with the reactor.
void start_peek(const std::shared_ptr<State>& s) {
  s->start_posted = false;
  if (!s->handling || !s->armed || s->peeking) return;
  s->peeking = true;
  s->socket.async_receive(
      asio::buffer(&s->byte, 1), asio::socket_base::message_peek,
      asio::bind_cancellation_slot(s->stop_peek.slot(),
                                   [s, request = s->request](boost::system::error_code ec, std::size_t peeked) {
                                     on_peeked(s, request, ec, peeked);
                                   }));
}

// The peek starts from the executor's queue, so only once the handler has yielded: a handler that answers
// without waiting has ended by then, and nothing is started.
void post_peek(const std::shared_ptr<State>& s) {
  if (!s->handling || !s->armed || s->peeking || s->start_posted) return;
  s->start_posted = true;
  asio::post(s->socket.get_executor(), [s] { start_peek(s); });
}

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

ClientWatch::ClientWatch(tcp::socket& socket, asio::cancellation_signal& client_gone, std::function<bool()> input_idle)
    : state_(std::make_shared<State>(socket, client_gone, std::move(input_idle))) {}

// A connection destroyed while its handler waits (the runtime shutting down) leaves no peek that could emit on
// the signal after it has gone.
ClientWatch::~ClientWatch() { state_->handling = false; }

std::shared_ptr<BodySource> ClientWatch::watch_after(std::shared_ptr<BodySource> body) {
  return std::make_shared<WatchedBody>(std::move(body), *this);
}

void ClientWatch::arm() {
  if (state_->armed || !state_->input_idle()) return;
  state_->armed = true;
  post_peek(state_);
}

void ClientGoneNotice::notify() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  if (on_gone_) std::exchange(on_gone_, nullptr)();
}

void ClientGoneNotice::set_callback(std::function<void()> on_gone) {
  std::lock_guard lock(mutex_);
  if (gone_ && on_gone) {
    on_gone();
    return;
  }
  on_gone_ = std::move(on_gone);
}

namespace {

// Ends the current request's watch: no peek left outstanding, a later completion of one seen as stale.
void end_watch(const std::shared_ptr<State>& s) {
  s->handling = false;
  s->armed = false;
  if (s->peeking) {
    s->peeking = false;
    s->stop_peek.emit(asio::cancellation_type::terminal);
  }
  ++s->request;
}

}  // namespace

void ClientWatch::watch_stream(std::shared_ptr<ClientGoneNotice> notice) {
  const std::shared_ptr<State> s = state_;
  s->stream_notice = std::move(notice);
  s->handling = true;
  s->gone = false;
  arm();
}

void ClientWatch::end_stream_watch() {
  end_watch(state_);
  state_->stream_notice.reset();
}

asio::awaitable<std::optional<Response>> ClientWatch::run(asio::awaitable<Response> work) {
  const std::shared_ptr<State> s = state_;
  s->handling = true;
  s->gone = false;
  post_peek(s);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  std::optional<Response> response;
  std::exception_ptr failure;
  try {
    response.emplace(co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  end_watch(s);
  // Clears a cancellation the watch emitted, and keeps the connection's own reads and writes out of reach of the
  // signal until the next handler runs.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  if (s->gone) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

}  // namespace zv::http
