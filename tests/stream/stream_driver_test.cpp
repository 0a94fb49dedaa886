// The async frame over real loopback sockets: a stand-in engine replays scripted SSE, the converter's events
// go to a real client socket, and the time limits, the kill switch and a vanishing client end the stream.
// Time is a ManualClock that each test moves at explicit points (once the client has received some text, once
// the engine has reached a gate in its script), and only while the stream waits on the clock.

#include "stream/stream_driver.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "stream/stream_test_util.hpp"
#include "support/stand_in_engine.hpp"

using namespace zv::stream;

namespace zv::stream::testing {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using zv::testing::StandInEngine;

// Bounds every wait for a sync point in real time; a stream that behaves never comes near it.
constexpr auto kSyncTimeout = 10s;

// The server end of a loopback connection, as the client's event sink.
class SocketSink final : public EventSink {
 public:
  explicit SocketSink(tcp::socket socket) : socket_(std::move(socket)) {}

  // async_write completes only once all bytes are written or an error occurs. The tuple form
  // returns that error as a value instead of throwing, so a lost client shows up as false.
  asio::awaitable<bool> write(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  // Each call replaces the callback, and an empty one disarms it, but the read loop is started
  // only once because a second read would share the same buffer. A callback set after the loop has
  // ended is not called, so such a caller has to ask disconnected().
  void watch_disconnect(std::function<void()> on_gone) override {
    on_gone_ = std::move(on_gone);
    if (!on_gone_ || watching_) return;
    watching_ = true;
    read_for_close();
  }

  bool disconnected() const override { return gone_; }

  // Closes only the sending direction: the client reads an end of file, while the pending read of
  // read_for_close stays in place until the client closes its side. An error is ignored because
  // the client may already have left.
  void end_of_response() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  // Reads and discards whatever the client sends, starting over until a read fails, and an end of
  // file counts as a failure too. The handler holds a bare this, so the sink must outlive the
  // pending read; run_stream ensures that by joining the loop threads before the sink is
  // destroyed.
  void read_for_close() {
    socket_.async_read_some(asio::buffer(byte_), [this](boost::system::error_code ec, std::size_t) {
      if (!ec) return read_for_close();
      // Set before the callback runs, so a callback that asks disconnected() already gets true.
      gone_ = true;
      if (on_gone_) on_gone_();
    });
  }

  tcp::socket socket_;
  char byte_[64];
  std::function<void()> on_gone_;
  bool watching_ = false;
  std::atomic<bool> gone_{false};
};

// Plays an engine log whose prefill advances for a while and then stops. A small cap makes it
// stall early; a cap beyond the number of looks keeps it advancing through the whole test.
class ReadingWitness : public stream::PrefillWitness {
 public:
  explicit ReadingWitness(std::uint64_t cap) : cap_(cap) {}
  // Each look reports one more processed token, up to the cap.
  std::optional<stream::PrefillProgressSample> latest() const override {
    // The counter is raised before it is compared, so the first look gives 1. With a cap of 3 the
    // looks give 1, 2, 3, 3 and so on.
    std::uint64_t n = std::min<std::uint64_t>(++calls_, cap_);
    return stream::PrefillProgressSample{.total_tokens = 1000, .processed_tokens = n};
  }

 private:
  std::uint64_t cap_;
  mutable std::atomic<std::uint64_t> calls_{0};
};

// The frame's reads of the engine body. The frame starts a read only once it has handled every item read
// before, so a read in flight after `bytes` were read means the frame has taken all of them.
class ReadCounter {
 public:
  // Waiters are woken here too, because the start of the next read is what completes the condition
  // in wait_until_taken.
  void started() {
    std::lock_guard lock(mutex_);
    ++started_;
    changed_.notify_all();
  }
  void returned(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    ++returned_;
    bytes_ += bytes;
    changed_.notify_all();
  }
  // Reaching the byte count is not enough, as the last item may still be in the frame's hands. If
  // 40 bytes come back from the first read, started and returned are both 1 and the wait goes on;
  // when the second read starts, 2 > 1 ends it. False means the time ran out.
  bool wait_until_taken(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSyncTimeout, [&] { return bytes_ >= bytes && started_ > returned_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t bytes_ = 0;
  int started_ = 0;
  int returned_ = 0;
};

// The engine body as the frame sees it, counting its reads.
class CountingBody final : public EngineBody {
 public:
  CountingBody(std::shared_ptr<EngineBody> inner, std::shared_ptr<ReadCounter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}

  asio::awaitable<EngineRead> read() override {
    counter_->started();
    EngineRead item = co_await inner_->read();
    // Items that are not bytes add nothing to the total but still count as returned, which keeps
    // the two read counters in step.
    counter_->returned(item.kind == EngineRead::Kind::Bytes ? item.bytes.size() : 0);
    co_return item;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<EngineBody> inner_;
  std::shared_ptr<ReadCounter> counter_;
};

// What a test does while its stream runs, on the test's own thread, in order. A wait that runs out of time
// fails the test and closes the client, which ends the stream; the steps after it are skipped.
class Control {
 public:
  // Everything is held by reference, so a Control must not outlive the locals of run_stream.
  Control(ManualClock& clock, StandInEngine& engine, tcp::socket& client, ReadCounter& reads,
          std::optional<async::WatchChannel<bool>>& kill_switch)
      : clock_(clock), engine_(engine), client_(client), reads_(reads), kill_switch_(kill_switch) {}

  // Searches all text received so far, so it returns at once for text that came earlier and also
  // finds text that arrived in several reads. The lock is released before giving up, so the
  // reading thread is not held up meanwhile.
  void wait_until_received(const std::string& text) {
    if (failed_) return;
    std::unique_lock lock(mutex_);
    bool seen = changed_.wait_for(lock, kSyncTimeout, [&] { return received_.find(text) != std::string::npos; });
    lock.unlock();
    if (!seen) give_up("the client never received " + text);
  }

  // Moves the clock on once the stream waits on it (its timer then listens to the clock).
  void advance(std::chrono::milliseconds step) {
    if (failed_) return;
    if (!clock_.wait_for_listeners(1, kSyncTimeout)) return give_up("the stream never waited on the clock");
    clock_.advance(step);
  }

  // The count is a running number over the connection's script: the second gate is waited for with
  // 2, not with 1 again.
  void wait_for_gate(int count) {
    if (!failed_ && !engine_.wait_for_gate(count, ms(kSyncTimeout))) give_up("the engine never reached its gate");
  }
  // Until the frame has read and handled every byte the engine wrote and reads again.
  void wait_until_engine_bytes_taken() {
    // The engine's byte count is taken once, at the call. Use this while the engine stands at a
    // gate, since bytes it writes afterwards are not waited for.
    if (!failed_ && !reads_.wait_until_taken(engine_.body_bytes_written()))
      give_up("the frame never took the engine's bytes");
  }
  void open_gate() {
    if (!failed_) engine_.open_gate();
  }

  // Sends on the kill switch, then drops its sending side.
  void kill() {
    // A second call does nothing, because the first one empties the optional that run_stream
    // shares with this object.
    if (failed_ || !kill_switch_) return;
    // The channel already holds false, so the stream has to react to the sending itself and not to
    // the value. The sender is gone right afterwards, and the stream must still end as aborted
    // instead of reporting a lost channel.
    kill_switch_->send(false);
    kill_switch_.reset();
  }

  // Shuts the connection down without closing the descriptor, because the reading thread may be
  // blocked on this socket. That thread wakes with an end of file, and the server side sees the
  // client leave.
  void close_client() { ::shutdown(client_.native_handle(), SHUT_RDWR); }

  // The client's reading thread.
  void read_client() {
    // Runs until the first error, which is normally the end of file after end_of_response or
    // close_client. A failed read gives n = 0, so the append is harmless then.
    char buffer[4096];
    boost::system::error_code ec;
    while (!ec) {
      std::size_t n = client_.read_some(asio::buffer(buffer), ec);
      std::lock_guard lock(mutex_);
      received_.append(buffer, n);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Unlike the other steps this one also waits after a failure, since run_stream joins the reading
  // thread next. If the time runs out, give_up shuts the socket, which ends that thread as well.
  void wait_for_end_of_response() {
    std::unique_lock lock(mutex_);
    bool ended = changed_.wait_for(lock, kSyncTimeout, [&] { return ended_; });
    lock.unlock();
    if (!ended) give_up("the response never ended");
  }

  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static int ms(std::chrono::seconds s) { return static_cast<int>(std::chrono::milliseconds(s).count()); }

  // Records a failure without leaving the test, so run_stream still gets to join its threads. The
  // flag needs no lock because only the test's own thread reads or writes it.
  void give_up(const std::string& why) {
    ADD_FAILURE() << why;
    failed_ = true;
    close_client();
  }

  ManualClock& clock_;
  StandInEngine& engine_;
  tcp::socket& client_;
  ReadCounter& reads_;
  std::optional<async::WatchChannel<bool>>& kill_switch_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  bool ended_ = false;
  bool failed_ = false;
};

// The defaults describe a quiet stream: no tools, no witness, and time limits that are not reached
// unless a test shortens them or moves the clock far enough.
struct Options {
  // In order: the budget until the first token, the longest gap without new data, and the longest
  // time without generated content after a token. A test shortens the one it is about and leaves
  // the others out of reach.
  StreamTimeLimits limits{10s, 10s, 10s};
  // Moves the request's start into the past, so part or all of the first-token budget is used up
  // before the stream runs.
  std::chrono::milliseconds start_offset{0};
  // The tests that keep this value move the clock by 2 s at most, so keep-alives appear only where
  // a test sets a shorter interval.
  std::chrono::milliseconds keepalive{15000};
  std::vector<std::string> tools;
  std::shared_ptr<const stream::PrefillWitness> witness;
  bool drop_kill_switch = false;        // drop the sending side right away
  bool kill_before_start = false;       // send on the kill switch before the stream runs
  int threads = 1;                      // threads running the io_context; the connection then lives on a strand
  std::function<void(Control&)> drive;  // the test's steps while the stream runs
};

// The outcome stays empty when the engine's stream could not be opened, and open_error then says
// why. The record is shared with the converter, so it also shows what was reported while the job
// was being destroyed.
struct Outcome {
  std::optional<StreamOutcome> outcome;
  std::string received;
  std::shared_ptr<FinishRecord> record = std::make_shared<FinishRecord>();
  std::string open_error;
};

// Runs one stream from connection to teardown. The io_context has its own threads, another thread
// reads as the client, and the caller's thread performs the test's steps. Results are read only
// after the threads that write them have been joined.
Outcome run_stream(protocol::ClientProtocol protocol, StandInEngine& engine, const Options& options) {
  Outcome result;
  auto clock = std::make_shared<ManualClock>();
  auto reads = std::make_shared<ReadCounter>();
  // Declared before the acceptor, the sockets and the sink, so it is destroyed after them.
  asio::io_context io;
  // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The accepted socket and the stream's coroutine share this strand, so their handlers do not
  // overlap even when several threads run the io_context.
  auto connection = asio::make_strand(io);
  tcp::socket client(io);
  // Connecting before accepting works on one thread because the system completes the handshake for
  // a listening socket and queues the connection.
  client.connect(acceptor.local_endpoint());
  SocketSink sink(acceptor.accept(connection));
  // Held in an optional so that the sending side can be destroyed while the receiver lives on. The
  // receiver is taken before the two options below can send on the channel or drop it.
  std::optional<async::WatchChannel<bool>> kill_switch(std::in_place, false);
  auto kill_receiver = kill_switch->subscribe();
  if (options.kill_before_start) kill_switch->send(true);
  if (options.drop_kill_switch) kill_switch.reset();

  // Spawned before any thread calls run, which would otherwise find no work and return at once.
  // The lambda refers to locals of this function, so the loop threads must be joined before it
  // returns.
  asio::co_spawn(
      connection,
      [&]() -> asio::awaitable<void> {
        auto body = co_await zv::testing::open_engine_stream(engine.port(), R"({"stream":true})");
        if (!body) {
          result.open_error = body.error();
          // The reading thread is already waiting or about to, and it needs an end of file on this
          // path too; without it the test would sit out its full timeout.
          sink.end_of_response();
          co_return;
        }
        ConverterInputs inputs = test_inputs(options.tools, 7, result.record);
        inputs.start = clock->now_monotonic() - options.start_offset;
        FrameInputs frame;
        frame.engine = std::make_shared<CountingBody>(*body, reads);
        frame.limits = options.limits;
        frame.kill_switch = kill_receiver;
        frame.prefill_witness = options.witness;
        frame.keepalive_every = options.keepalive;
        StreamJob job(protocol, clock, std::move(inputs), std::move(frame));
        result.outcome = co_await job.run(sink);
        sink.end_of_response();
      },
      asio::detached);
  std::vector<std::thread> loops;
  for (int i = 0; i < options.threads; ++i) loops.emplace_back([&] { io.run(); });

  Control control(*clock, engine, client, *reads, kill_switch);
  // Reading has a thread of its own so that the test's steps can wait for text while more of it
  // arrives.
  std::thread reader([&] { control.read_client(); });
  if (options.drive) options.drive(control);
  control.wait_for_end_of_response();
  reader.join();
  result.received = control.received();
  // Must come before the loops are joined: the sink's pending read keeps the io_context busy until
  // the client side closes, so run would not return.
  client.close();
  for (auto& loop : loops) loop.join();
  return result;
}

// Cuts the raw response at blank lines and reduces it to the short form the tests compare.
// Keep-alives are left out because they depend on timing, and ids are normalised because they
// differ between runs.
std::vector<std::string> events_of(protocol::ClientProtocol protocol, const std::string& received) {
  std::vector<std::string> events;
  std::size_t at = 0;
  while (at < received.size()) {
    auto end = received.find("\n\n", at);
    // A last event without its blank line is dropped, as an event stream client would do.
    if (end == std::string::npos) break;
    // The slice keeps its blank line: in "a: 1\n\nb: 2\n\n" the first separator is at 4, so 6
    // characters are taken and the next event starts at 6.
    std::string event = received.substr(at, end + 2 - at);
    at = end + 2;
    if (event.starts_with(":") || event.starts_with("event: ping")) continue;  // keep-alives
    events.push_back(normalise_ids(event));
  }
  return summarise(protocol, events);
}

// The noisy reply stops at two gates, inside a UTF-8 character each time: each gate opens once the frame has
// taken everything before it, so the character arrives split across reads.
void split_noisy_reads(Control& c) {
  for (int gate = 1; gate <= 2; ++gate) {
    c.wait_for_gate(gate);
    // Without this wait the bytes on both sides of the gate could arrive in one read, and the
    // split inside the character would not be tested.
    c.wait_until_engine_bytes_taken();
    c.open_gate();
  }
}

// At each of the engine's gates, once the frame has handled what came before it, moves the clock by `step`
// and lets the engine go on.
std::function<void(Control&)> advance_at_gates(int gates, std::chrono::milliseconds step) {
  // The values are captured by copy because the returned function runs after this call has ended.
  // With 4 gates and 250 ms the clock moves 1 s in total, in steps that are each well below the
  // limits.
  return [gates, step](Control& c) {
    for (int gate = 1; gate <= gates; ++gate) {
      c.wait_for_gate(gate);
      c.wait_until_engine_bytes_taken();
      c.advance(step);
      c.open_gate();
    }
  };
}

// The é and the € must come out whole inside one delta although their bytes arrive in separate
// reads. The stderr line shows up only in the engine's own list, and the request body reaches the
// engine unchanged.
TEST(StreamDriver, SplitUtf8NoiseLinesAndStderrPassThroughCleanly) {
  StandInEngine engine;
  engine.push_script_file("stream/noisy_reply.sse");
  Options options;
  options.drive = split_noisy_reads;
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  ASSERT_EQ(out.outcome, StreamOutcome::Finished) << out.open_error;
  EXPECT_EQ(events_of(protocol::ClientProtocol::Anthropic, out.received),
            (std::vector<std::string>{"start", "block 0 thinking", "delta 0 thinking plan", "stop 0", "block 1 text",
                                      "delta 1 text Caf\xC3\xA9 \xE2\x82\xAC", "delta 1 text !", "stop 1",
                                      R"(end end_turn {"input_tokens":11,"output_tokens":3})", "message_stop"}));
  EXPECT_EQ(engine.stderr_lines(),
            (std::vector<std::string>{"prompt processing progress, n_past = 11, progress = 1.0"}));
  EXPECT_EQ(out.record->status, "ok");
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, R"({"stream":true})");
}

// The marker ends the stream for good, so "late" never reaches the client. A reply without content
// still gets its role and finish events.
TEST(StreamDriver, DoneOnlyAndBytesAfterTheDoneMarker) {
  StandInEngine engine;
  engine.push_script("data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n");
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, {});
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{"role", "finish stop", "[DONE]"}));
}

// The script breaks off inside a second event. That fragment is discarded without a parse error,
// and the stream finishes as if the marker had come.
TEST(StreamDriver, BodyEndingWithoutDoneIsANormalEnd) {
  StandInEngine engine;
  engine.push_script("@@close-delimited\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\"");
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, {});
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{"role", "content a", "finish stop", "[DONE]"}));
  EXPECT_EQ(out.record->status, "ok");
}

TEST(StreamDriver, EngineFaultsBecomeReadErrors) {
  const std::string interrupted =
      "error Zorvane: stream read failed mid-response: the connection to the local model server was interrupted "
      "mid-response — it may have crashed or been killed under real memory/CPU pressure (";
  // Both kinds of broken connection must give the same opening words. Only the start of the
  // message is compared, since the detail in the brackets depends on the error.
  for (const std::string fault : {"@@cut", "@@reset"}) {
    StandInEngine engine;
    engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n" + fault + "\n");
    auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, {});
    auto events = events_of(protocol::ClientProtocol::OpenAiChat, out.received);
    ASSERT_EQ(events.size(), 3u) << fault << "\n" << out.received;
    EXPECT_EQ(events[1], "content par");
    EXPECT_TRUE(events[2].starts_with(interrupted)) << fault << ": " << events[2];
    EXPECT_EQ(out.record->status, "error");
  }
}

// The message inside the engine's error object is passed on to the client, and the open text block
// is stopped before the error event, so the client sees no unfinished block.
TEST(StreamDriver, EngineErrorEventFailsTheStream) {
  StandInEngine engine;
  engine.push_script(
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\nevent: error\n"
      "data: {\"error\":{\"code\":500,\"message\":\"Failed to parse input\",\"type\":\"server_error\"}}\n\n");
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, {});
  EXPECT_EQ(events_of(protocol::ClientProtocol::Anthropic, out.received),
            (std::vector<std::string>{
                "start", "block 0 text", "delta 0 text a", "stop 0",
                "error Zorvane: the local model server reported an error mid-response: Failed to parse input"}));
  EXPECT_EQ(out.record->status, "error");
}

TEST(StreamDriver, IdleGapEndsAStalledEngine) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n@@stall\n");
  Options options;
  // Only the middle limit, the gap without data, can run out here: the clock moves 1 s in all
  // while the other two stand at 10 s.
  options.limits = {10s, 1s, 10s};
  options.drive = [](Control& c) {
    c.wait_until_received("text_delta");
    c.advance(1s);
  };
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::Anthropic, out.received),
            (std::vector<std::string>{"start", "block 0 text", "delta 0 text a", "stop 0",
                                      "error Zorvane: stream stalled — no new data for 1s"}));
  // The stalled script does not end on its own, so the engine sees its connection end only because
  // the stream lets go of it.
  EXPECT_TRUE(engine.wait_for_connection_end(1, 5000)) << "the engine connection is closed";
}

TEST(StreamDriver, IdleGapTextNamesPrefillThatStoppedAdvancing) {
  StandInEngine engine;
  engine.push_script("@@stall\n");
  Options options;
  options.limits = {100s, 1s, 10s};
  // The count stays at 3 from the third look on. By the second expiry there is no new progress to
  // report, so the gap is not extended again and the message mentions prefill.
  options.witness = std::make_shared<ReadingWitness>(3);
  options.drive = [](Control& c) {
    c.advance(1s);  // prefill advanced since the stream began: the gap is extended
    c.advance(1s);  // no further advance
  };
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{
                "role",
                "error Zorvane: stream stalled — no new data for 1s and the engine reported no further prefill "
                "progress"}));
}

TEST(StreamDriver, FirstTokenDeadlineAlreadyPastWinsOverWaitingBytes) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n");
  Options options;
  options.limits = {5s, 10s, 10s};
  // With a budget of 5 s and a start 20 s ago the deadline passed 15 s before the stream began.
  // The engine's "a" may already be waiting, yet the answer reports 0 output tokens.
  options.start_offset = 20s;
  auto out = run_stream(protocol::ClientProtocol::OpenAiResponses, engine, options);
  auto events = events_of(protocol::ClientProtocol::OpenAiResponses, out.received);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            R"(incomplete incomplete [message] {"input_tokens":7,"output_tokens":0,"total_tokens":7} reason=)"
            "stream exceeded its 5s overall time budget before its first token, with no prefill progress reported by "
            "the engine — a genuinely wedged prefill (bytes may have flowed, the engine's own log showed no advance)");
}

// Progress chunks keep data flowing, so the 10 s gap is no issue, but they are not tokens. Four
// steps of 250 ms use up the 1 s budget, and the client sees only the role and the error.
TEST(StreamDriver, FirstTokenDeadlineCountsProgressChunksAsNoToken) {
  StandInEngine engine;
  std::string script;
  for (int i = 0; i < 4; ++i) script += "data: {\"prompt_progress\":{\"processed\":1,\"total\":9}}\n\n@@gate\n";
  engine.push_script(script + "data: [DONE]\n\n");
  Options options;
  options.limits = {1s, 10s, 10s};
  options.drive = advance_at_gates(4, 250ms);
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  auto events = events_of(protocol::ClientProtocol::OpenAiChat, out.received);
  ASSERT_EQ(events.size(), 2u) << out.received;
  EXPECT_TRUE(events[1].starts_with("error Zorvane: stream exceeded its 1s overall time budget")) << events[1];
}

// The clock moves 2 s in all, twice the budget, before the engine sends its first token. Each time
// the deadline comes up the witness has advanced, so the stream is allowed to go on.
TEST(StreamDriver, AdvancingPrefillExtendsTheFirstTokenDeadline) {
  StandInEngine engine;
  engine.push_script("@@gate\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n");
  Options options;
  options.limits = {1s, 10s, 10s};
  options.witness = std::make_shared<ReadingWitness>(1000);
  options.drive = [](Control& c) {
    c.advance(1s);
    c.advance(1s);
    c.open_gate();
  };
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{"role", "content late", "finish stop", "[DONE]"}));
}

// Comment lines from the engine are data but not generated content. The steps add up to 1 s since
// "a", which exhausts the third limit while the other two still have 9 s left.
TEST(StreamDriver, ContentStallAfterTheFirstToken) {
  StandInEngine engine;
  std::string script = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  for (int i = 0; i < 4; ++i) script += ": still here\n\n@@gate\n";
  engine.push_script(script + "data: [DONE]\n\n");
  Options options;
  options.limits = {10s, 10s, 1s};
  options.drive = [](Control& c) {
    c.wait_until_received("\"content\":\"a\"");  // the last token's instant is taken before time moves
    advance_at_gates(4, 250ms)(c);
  };
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{"role", "content a",
                                      "error Zorvane: stream stalled — the connection stayed open but no generated "
                                      "content arrived for 1s after the last token"}));
}

// An abort is closed like a regular answer, with the block stopped, an end reason of max_tokens
// and message_stop, so the client gets no error. Only the recorded status tells the difference.
TEST(StreamDriver, KillSwitchEndsTheStreamAsAborted) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n@@stall\n");
  Options options;
  options.drive = [](Control& c) {
    c.wait_until_received("text_delta");
    c.kill();
  };
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::Anthropic, out.received),
            (std::vector<std::string>{"start", "block 0 text", "delta 0 text a", "stop 0", "end max_tokens " + kNoUsage,
                                      "message_stop"}));
  EXPECT_EQ(out.record->status, "aborted");
}

// The switch is checked ahead of the engine's data, so "a" does not appear. The empty text block
// is still opened and stopped to give the message one block.
TEST(StreamDriver, KillSwitchWinsOverEngineBytesAlreadyWaiting) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n");
  Options options;
  options.kill_before_start = true;
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  EXPECT_EQ(
      events_of(protocol::ClientProtocol::Anthropic, out.received),
      (std::vector<std::string>{"start", "block 0 text", "stop 0", "end max_tokens " + kNoUsage, "message_stop"}));
  EXPECT_EQ(out.record->status, "aborted");
}

// With a tool declared, "{" may be the start of a call written as text, and the blanks after it do
// not settle the question. Nothing has gone out to the client, so the first-token budget keeps
// running and ends after 4 steps of 250 ms. The held text is released before the error.
TEST(StreamDriver, HeldBackTextKeepsTheFirstTokenDeadlineArmed) {
  StandInEngine engine;
  std::string script = "data: {\"choices\":[{\"delta\":{\"content\":\"{\"}}]}\n\n";
  for (int i = 0; i < 4; ++i) script += "data: {\"choices\":[{\"delta\":{\"content\":\" \"}}]}\n\n@@gate\n";
  engine.push_script(script + "data: [DONE]\n\n");
  Options options;
  options.limits = {1s, 10s, 10s};
  options.tools = {"run"};
  options.drive = advance_at_gates(4, 250ms);
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  auto events = events_of(protocol::ClientProtocol::OpenAiChat, out.received);
  ASSERT_EQ(events.size(), 3u) << out.received;
  EXPECT_TRUE(events[1].starts_with("content {")) << "the held text is not lost: " << events[1];
  EXPECT_TRUE(events[2].starts_with("error Zorvane: stream exceeded its 1s overall time budget")) << events[2];
}

// A sender that vanishes without having sent anything is an internal error and not an abort, in
// contrast to kill(), which sends first.
TEST(StreamDriver, LostKillSwitchSenderFailsTheStream) {
  StandInEngine engine;
  engine.push_script("@@stall\n");
  Options options;
  options.drop_kill_switch = true;
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(
      events_of(protocol::ClientProtocol::OpenAiChat, out.received),
      (std::vector<std::string>{"role", "error Zorvane: internal: stream cancellation channel closed unexpectedly"}));
}

// Nobody is left to receive closing events, so the job is dropped without them. The finish action
// still runs exactly once, with the error status and the early-end text that destroying an
// unfinished converter produces.
TEST(StreamDriver, ClientDisconnectDropsTheStreamWithoutClosingEvents) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n@@stall\n");
  Options options;
  options.drive = [](Control& c) {
    c.wait_until_received("\"content\":\"a\"");
    c.close_client();
  };
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(out.outcome, StreamOutcome::ClientGone);
  EXPECT_EQ(out.record->calls, 1);
  EXPECT_EQ(out.record->status, "error");
  EXPECT_NE(out.record->summary.find(kStreamEndedEarly), std::string::npos);
  EXPECT_TRUE(engine.wait_for_connection_end(1, 5000)) << "the engine connection is closed";
}

// Repeats a normal end and a vanishing client with three threads running the io_context, so the
// handlers may move between threads and rely on the strand for their order.
TEST(StreamDriver, RunsOnAMultiThreadedContext) {
  for (protocol::ClientProtocol protocol : {protocol::ClientProtocol::Anthropic, protocol::ClientProtocol::OpenAiChat,
                                            protocol::ClientProtocol::OpenAiResponses}) {
    StandInEngine engine;
    engine.push_script_file("stream/noisy_reply.sse");
    Options options;
    options.threads = 3;
    options.drive = split_noisy_reads;
    auto out = run_stream(protocol, engine, options);
    EXPECT_EQ(out.outcome, StreamOutcome::Finished);
    EXPECT_EQ(out.record->status, "ok");
  }
  StandInEngine stalled;
  stalled.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n@@stall\n");
  Options options;
  options.threads = 3;
  options.drive = [](Control& c) {
    c.wait_until_received("\"content\":\"a\"");
    c.close_client();
  };
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, stalled, options);
  EXPECT_EQ(out.outcome, StreamOutcome::ClientGone);
}

TEST(StreamDriver, KeepAlivesFillQuietSpells) {
  StandInEngine engine;
  engine.push_script("@@gate\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
  Options options;
  options.keepalive = 100ms;
  options.drive = [](Control& c) {
    c.advance(100ms);
    // The leading blank line in the searched text shows that the keep-alive follows a finished
    // event and does not cut into one. The engine stays at its gate until the client has it, so
    // the quiet spell cannot end too soon.
    c.wait_until_received("\n\n: zorvane-keepalive\n\n");
    c.open_gate();
  };
  auto chat = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_NE(chat.received.find("\n\n: zorvane-keepalive\n\n"), std::string::npos);
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, chat.received),
            (std::vector<std::string>{"role", "content a", "finish stop", "[DONE]"}));
  // The second run keeps the engine and the other options and changes only the text to wait for,
  // because the Anthropic protocol uses a ping event where the chat protocol sends a comment line.
  options.drive = [](Control& c) {
    c.advance(100ms);
    c.wait_until_received("\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n");
    c.open_gate();
  };
  auto anthropic = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  EXPECT_NE(anthropic.received.find("\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n"), std::string::npos);
}

// The refusal comes while the engine's stream is being opened, so no job is created: the outcome
// stays empty and the reason is found in open_error.
TEST(StreamDriver, EngineErrorStatusIsRefusedBeforeStreaming) {
  StandInEngine engine;
  engine.push_script("@@status 503\n");
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, {});
  EXPECT_EQ(out.outcome, std::nullopt);
  EXPECT_EQ(out.open_error, "The local model server answered with HTTP status 503.");
}

}  // namespace
}  // namespace zv::stream::testing
