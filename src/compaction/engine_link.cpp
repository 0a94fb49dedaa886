/*
 * Sends one JSON POST to the engine behind a backend address and returns its status and body, or
 * an error in words. The port is parsed from the address, then a coroutine awaits the head and
 * after it the whole body, both under one time limit on the link's clock. A reply with an error
 * status is still an answer here, so callers check the status themselves.
 */
#include "compaction/engine_link.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <variant>

#include "admission/progress_timeout.hpp"
#include "engine/engine_client.hpp"

namespace zv::compaction {

namespace asio = boost::asio;

std::optional<std::uint16_t> backend_port(const context::CompactionBackend& backend) {
  const auto colon = backend.base_address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view digits = std::string_view(backend.base_address).substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The digits must fill the whole rest of the address: "host:8080" gives 8080, while "host:80x"
  // stops before the end, "host:70000" overflows 16 bits, and "host:" and "host:0" give no port
  // either.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

namespace {

asio::awaitable<std::optional<Result<EngineAnswer>>> post_and_read(std::shared_ptr<engine::EngineClient> client,
                                                                   engine::EngineCall call) {
  auto posting = client->post(std::move(call));
  auto head = co_await std::move(posting);
  if (!head) co_return std::move(head).take_error();
  auto reading = engine::read_whole_body(*head->body);
  auto text = co_await std::move(reading);
  if (!text) co_return std::move(text).take_error();
  co_return EngineAnswer{head->status, std::move(text).value()};
}

}  // namespace

asio::awaitable<Result<EngineAnswer>> post_json_within(const EngineLink& link,
                                                       const context::CompactionBackend& backend, std::string target,
                                                       std::string body, std::chrono::nanoseconds limit) {
  auto port = backend_port(backend);
  if (!port) co_return fail(fmt::format("no valid engine address in \"{}\"", backend.base_address));
  engine::EngineCall call{*port, std::move(target), std::move(body), backend.api_key, false};
  auto waiting = admission::progress_aware_timeout<std::optional<Result<EngineAnswer>>>(
      link.clock, post_and_read(link.client, std::move(call)), limit, limit, nullptr, "call");
  auto outcome = co_await std::move(waiting);
  // Index 0 holds the finished call, whose optional is set because every co_return of
  // post_and_read gives a value; the other alternative means the limit passed first.
  if (auto* answer = std::get_if<0>(&outcome)) co_return std::move(**answer);
  co_return fail(fmt::format("timed out after {}", admission::compact_duration(limit)));
}

std::string status_with_reason(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Boost.Beast calls a code it doesn't know "<unknown-status>", so 599 comes out as plain "599"
  // and 404 as "404 Not Found".
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace zv::compaction
