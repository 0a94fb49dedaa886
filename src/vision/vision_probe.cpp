#include "vision/vision_probe.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/beast/http/status.hpp>

#include "admission/admit_call.hpp"
#include "admission/progress_timeout.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_client.hpp"
#include "engine/local_engine.hpp"
#include "json/json.hpp"
#include "models/mlx_catalog.hpp"
#include "prompt/engine_body.hpp"
#include "protocol/content.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::vision {

namespace asio = boost::asio;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr std::size_t kLongestAnswer = 200;

constexpr std::array<std::string_view, 22> kRefusalPhrases{"cannot see",
                                                           "can't see",
                                                           "can not see",
                                                           "unable to see",
                                                           "don't have access",
                                                           "do not have access",
                                                           "no image",
                                                           "cannot process image",
                                                           "can't process image",
                                                           "unable to process image",
                                                           "cannot view",
                                                           "can't view",
                                                           "unable to view",
                                                           "not able to view",
                                                           "no visual",
                                                           "as a text-based",
                                                           "as a text based",
                                                           "as an ai language model",
                                                           "i don't see an image",
                                                           "i do not see an image",
                                                           "no image was provided",
                                                           "no image provided"};

constexpr std::string_view kDrafterRunning =
    "this model's currently-resident instance runs via a separate drafter process (DFlash2) that can't serve "
    "multimodal content at all \u2014 vision can't be verified while that drafter is running. Send an image through "
    "the gateway instead: Zorvane suspends the drafter for image turns, and vision can be verified then.";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t at = begin;
    if (!is_unicode_space(util::decode_utf8(text, at))) break;
    begin = at;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const bool space = is_unicode_space(util::decode_utf8(text, at));
    if (!space) end = at;
  }
  return text.substr(begin, end - begin);
}

// Lower case for the refusal match: ASCII letters, and the non-ASCII letters whose lower case is ASCII
// (the only ones that can complete an ASCII phrase).
std::string lower_for_match(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = util::decode_utf8(text, at);
    if (c == 0x0130) {
      out += "i\u0307";
    } else if (c == 0x212A) {
      out += 'k';
    } else if (c < 0x80) {
      out += util::ascii_lower(static_cast<char>(c));
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

std::string status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

struct Exchange {
  std::uint16_t port;
  std::string bearer_key;
  std::string body;
};

struct Head {
  Result<engine::EngineHead> head = fail(std::string());
};

template <class T>
asio::awaitable<std::optional<Result<T>>> carried(asio::awaitable<Result<T>> call) {
  co_return co_await std::move(call);
}

// Runs `call` until the deadline; past it, the call is cancelled and its failure is the time limit's text.
template <class T>
asio::awaitable<Result<T>> within(context::AppCtx& ctx, std::chrono::steady_clock::time_point deadline,
                                  asio::awaitable<Result<T>> call) {
  const auto remaining = deadline - ctx.clock->now_monotonic();
  if (remaining <= std::chrono::nanoseconds(0)) co_return fail("the 60-second deadline passed");
  auto timed = admission::progress_aware_timeout<std::optional<Result<T>>>(
      ctx.clock, carried(std::move(call)), remaining, remaining, nullptr, "vision probe");
  auto outcome = co_await std::move(timed);
  if (auto* text = std::get_if<std::string>(&outcome)) co_return fail(std::move(*text));
  co_return std::move(*std::get<std::optional<Result<T>>>(outcome));
}

asio::awaitable<Head> send_head(context::AppCtx& ctx, std::shared_ptr<engine::EngineClient> client,
                                std::chrono::steady_clock::time_point deadline, Exchange exchange) {
  auto post = client->post(engine::EngineCall{exchange.port, "/v1/chat/completions", std::move(exchange.body),
                                              std::move(exchange.bearer_key), false});
  auto head = co_await within(ctx, deadline, std::move(post));
  co_return Head{std::move(head)};
}

// The read owns the body: a read the deadline gives up on finishes later, after the probe has moved on.
asio::awaitable<Result<std::string>> read_owned_body(std::shared_ptr<stream::EngineBody> body) {
  co_return co_await engine::read_whole_body(*body);
}

ProbeOutcome failed(std::string sentence) { return ProbeOutcome{std::nullopt, std::move(sentence)}; }

}  // namespace

protocol::AnthropicRequest probe_request() {
  protocol::AnthropicRequest request;
  request.model = "vision-probe";
  json::Value image{
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", std::string(kTestImagePngBase64)}}}};
  json::Value text{{"type", "text"}, {"text", std::string(kQuestion)}};
  protocol::AnthropicMessage message;
  message.role = "user";
  message.content = json::Value::array({std::move(image), std::move(text)});
  request.messages.push_back(std::move(message));
  return request;
}

bool is_coherent_answer(std::string_view answer) {
  const std::string_view trimmed = trim_unicode_space(answer);
  if (trimmed.empty() || trimmed.size() > kLongestAnswer) return false;
  const std::string lower = lower_for_match(trimmed);
  for (std::string_view phrase : kRefusalPhrases) {
    if (lower.find(phrase) != std::string::npos) return false;
  }
  return true;
}

asio::awaitable<ProbeOutcome> probe(context::AppCtx& ctx, VisionEngines& engines, VisionProbeTarget target) {
  const protocol::AnthropicRequest request = probe_request();
  const auto* llama = std::get_if<LlamaTarget>(&target);
  const auto* mlx = std::get_if<MlxTarget>(&target);

  Result<EngineEndpoint> endpoint = fail(std::string(kNotRunning));
  std::string engine_model;
  if (llama != nullptr) {
    auto lookup = engines.llama_endpoint(llama->model_id);
    endpoint = co_await std::move(lookup);
    engine_model = llama->model_id;
  } else {
    const models::MlxModelSpec* spec = models::mlx_catalog::find_spec(mlx->model_id);
    if (spec != nullptr && spec->drafter && spec->drafter->kind == models::DrafterKind::dflash2) {
      const std::optional<bool> drafter_less = ctx.services.engines && ctx.services.engines->mlx.runtime
                                                   ? ctx.services.engines->mlx.runtime->running_drafter_less(spec->id)
                                                   : std::nullopt;
      const bool speculative = ctx.state->get_guard_settings().mlx_speculative;
      if (drafter_less == false || (!drafter_less && speculative)) co_return failed(std::string(kDrafterRunning));
    }
    auto lookup = engines.mlx_endpoint(mlx->model_id);
    endpoint = co_await std::move(lookup);
    engine_model = mlx->relative_path;
  }
  if (!endpoint) co_return failed(endpoint.error());

  prompt::EngineBodyParams params;
  params.model = engine_model;
  auto built = prompt::to_openai_compatible_chat_body(request, params, protocol::RequestContext{});
  if (!built) co_return failed(built.error());

  const auto deadline = ctx.clock->now_monotonic() + kDeadline;
  auto client = std::make_shared<engine::EngineClient>();
  Exchange exchange{endpoint->port, endpoint->bearer_key, json::dump(built->body)};
  std::variant<Head, admission::QueueWaitTimedOut> admitted{Head{fail(std::string())}};
  if (llama != nullptr) {
    const models::LlamaModelSpec* spec = models::llama_catalog::find_spec(llama->model_id);
    const std::uint32_t slots = spec != nullptr ? std::max<std::uint32_t>(spec->n_slots, 1) : 1;
    auto run = admission::admit_llama_call<Head>(ctx, llama->model_id, slots, false,
                                                 send_head(ctx, client, deadline, std::move(exchange)));
    admitted = co_await std::move(run);
  } else {
    const settings::GuardSettings guards = ctx.state->get_guard_settings();
    auto run = admission::admit_mlx_call<Head>(ctx, mlx->relative_path, guards,
                                               send_head(ctx, client, deadline, std::move(exchange)));
    admitted = co_await std::move(run);
  }
  if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&admitted)) {
    co_return failed("vision probe couldn't get an admission slot (the model is busy with real traffic): " +
                     timed_out->message());
  }
  Result<engine::EngineHead>& head = std::get<Head>(admitted).head;
  if (!head) co_return failed("couldn't reach the local engine for the vision probe: " + head.error());

  auto read = read_owned_body(head->body);
  auto body = co_await within(ctx, deadline, std::move(read));
  if (!body) co_return failed("vision probe response body couldn't be read: " + body.error());
  if (head->status < 200 || head->status > 299) {
    co_return failed(fmt::format("vision probe got a real {} back: {}", status_text(head->status), *body));
  }
  auto document = json::parse(*body);
  if (!document) co_return failed("vision probe response wasn't valid JSON: " + document.error());

  std::string answer;
  const json::Value& root = *document;
  if (root.is_object()) {
    auto choices = root.find("choices");
    if (choices != root.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const json::Value& first = (*choices)[0];
      auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        auto content = message->find("content");
        answer = protocol::content_value_to_text(content != message->end() ? &*content : nullptr);
      }
    }
  }
  co_return ProbeOutcome{is_coherent_answer(answer), {}};
}

}  // namespace zv::vision
