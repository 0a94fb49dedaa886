#pragma once
// A byte relay on loopback between the gateway and a real engine that records every HTTP request passing
// through it (target and body, in arrival order) and can withhold the replies to requests whose body carries a
// given text, so that a test can keep one engine call outstanding for as long as it needs, or answer them itself
// with a reply of the test's choosing, whole or cut part-way. When the engine does not accept the connection (still
// loading), the relay answers 503 itself, as a loading engine would.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

struct ProxiedRequest {
  std::size_t connection = 0;
  std::string method;
  std::string target;
  std::string body;
};

// One parsed request and the bytes it took, or none while the request is still incomplete.
struct ParsedRequest {
  ProxiedRequest request;
  std::size_t consumed = 0;
};
std::optional<ParsedRequest> parse_request(const std::string& bytes);

class RecordingProxy {
 public:
  explicit RecordingProxy(std::uint16_t upstream_port);
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  // Starts accepting on 127.0.0.1:port (0: any free port); the bound port.
  std::uint16_t listen(std::uint16_t port = 0);
  // Stops accepting and drops every relayed connection.
  void stop_listening();
  // Replies to requests whose body contains `text` are never passed on.
  void withhold_replies_to(std::string text);
  // How the relay's own reply ends.
  enum class Ending {
    whole,  // the body has a length and is sent whole
    cut,    // the body is chunked, and the connection is closed after its last event without ending it
  };
  // Requests whose body contains every one of `texts` are answered by the relay itself, with `event_stream` as the
  // body of a streamed reply (server-sent events), ending as `ending` says, and never passed on; with `json_reply`
  // given, a request that does not ask for a stream gets that as a JSON body instead. The first answer registered
  // whose texts a body holds is given.
  void answer_with(std::vector<std::string> texts, std::string event_stream, std::string json_reply = {},
                   Ending ending = Ending::whole);

  std::vector<ProxiedRequest> requests() const;
  // Connections whose client side was closed, in the order the relay saw it.
  std::vector<std::size_t> closed_by_client() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A llama.cpp gateway fixture (`Fixture`, a LlamaGatewayFixture) whose engine listens on a port of the test's block
// and is reached through `relay_` on the port the gateway chose for it. A test's SetUp calls relay_the_engine()
// before it sets up the gateway.
template <class Fixture>
class RelayedEngineFixture : public Fixture {
 protected:
  void relay_the_engine() { this->relayed_engine_port_ = engine_port(); }
  void TearDown() override {
    Fixture::TearDown();
    relay_.stop_listening();
  }
  void relay_engine_from(std::uint16_t gateway_port) override { relay_.listen(gateway_port); }
  std::uint16_t engine_port() const { return static_cast<std::uint16_t>(this->block_.first + 16); }

  RecordingProxy relay_{engine_port()};
};

}  // namespace zv::testing
