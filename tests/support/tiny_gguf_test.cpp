// The tiny models in the real llama-server: it loads the model with its vision projector, guards /props with the
// key from its environment, reports the context and vision, and answers chat completions, plain, streamed and
// with an image, with the chat template rendered by its Jinja engine and by its built-in templates.
#include "support/tiny_gguf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKey = "tiny-engine-key";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// llama-server on a port it picks itself (--port 0). It prints "listening on http://127.0.0.1:PORT" once the
// model is loaded and /health answers 200, so the test waits for that line rather than polling. Its output is
// drained to the end on a thread of its own, so the server never blocks on a full pipe.
class LlamaServer {
 public:
  explicit LlamaServer(std::vector<std::string> args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::string program = llama_server_binary().string();
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings{std::string("LLAMA_API_KEY=") + kKey};
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("LLAMA_")) env_strings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    output_fd_ = pipe_fds[0];
    port_ = read_until_listening();
    drain_ = std::thread([this] { read_to_end(); });
  }

  ~LlamaServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (output_fd_ >= 0) ::close(output_fd_);
  }

  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  // 0 when the server ended (or never started) without listening; output() says why.
  unsigned short port() const { return port_; }
  // Everything the server printed up to the listening line (all of it when it never got there).
  const std::string& output() const { return output_; }

 private:
  unsigned short read_until_listening() {
    static constexpr std::string_view kListening = "listening on http://127.0.0.1:";
    std::string line;
    char c;
    while (output_fd_ >= 0 && ::read(output_fd_, &c, 1) == 1) {
      output_.push_back(c);
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (auto at = line.find(kListening); at != std::string::npos) {
        return static_cast<unsigned short>(std::stoul(line.substr(at + kListening.size())));
      }
      line.clear();
    }
    return 0;
  }

  void read_to_end() const {
    char buffer[4096];
    while (output_fd_ >= 0 && ::read(output_fd_, buffer, sizeof buffer) > 0) {
    }
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  unsigned short port_ = 0;
  std::string output_;
  std::thread drain_;
};

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 0x3f];
    out += kAlphabet[(group >> 12) & 0x3f];
    out += left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    out += left > 2 ? kAlphabet[group & 0x3f] : '=';
  }
  return out;
}

// A 32×32 24-bit BMP with a colour gradient.
std::string tiny_bmp() {
  const std::uint32_t side = kTinyImageSize;
  const std::uint32_t pixels = side * side * 3;
  std::string bmp;
  auto put = [&bmp](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  bmp += "BM";
  put(54 + pixels, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(side, 4);
  put(side, 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(pixels, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) put((x * 8) | (y * 8) << 8 | 0x80u << 16, 3);
  }
  return bmp;
}

Reply chat(unsigned short port, const json& body) {
  return send_request(port, "POST", "/v1/chat/completions",
                      {{"authorization", std::string("Bearer ") + kKey}, {"content-type", "application/json"}},
                      body.dump());
}

json chat_body(json content, bool stream) {
  json body = {{"messages", json::array({{{"role", "system"}, {"content", "Be brief."}},
                                         {{"role", "user"}, {"content", std::move(content)}}})},
               {"max_tokens", 8},
               {"stream", stream}};
  if (stream) body["stream_options"] = {{"include_usage", true}};
  return body;
}

void expect_usage(const json& usage) {
  ASSERT_TRUE(usage.is_object()) << usage;
  EXPECT_GT(usage.value("prompt_tokens", 0), 0) << usage;
  EXPECT_GE(usage.value("completion_tokens", -1), 0) << usage;
  EXPECT_LE(usage.value("completion_tokens", 99), 8) << usage;
}

TEST(TinyGguf, SameSeedWritesTheSameFilesAndAnotherSeedOthers) {
  ASSERT_TRUE(fs::exists(llama_vocab_gguf()))
      << llama_vocab_gguf() << " is missing: run scripts/install-deps to install the vocabulary GGUF";
  TempDir one, two, three;
  const auto first = write_tiny_llama_model(one.path, "tiny", 7);
  const auto again = write_tiny_llama_model(two.path, "tiny", 7);
  const auto other = write_tiny_llama_model(three.path, "tiny", 8);
  EXPECT_EQ(first.model, one.path / "tiny.gguf");
  EXPECT_EQ(first.projector, one.path / "mmproj-tiny.gguf");
  EXPECT_LT(fs::file_size(first.model), 12u << 20);
  // Compared as booleans: a failure would otherwise print megabytes of weights.
  EXPECT_TRUE(read_bytes(first.model) == read_bytes(again.model));
  EXPECT_TRUE(read_bytes(first.projector) == read_bytes(again.projector));
  EXPECT_FALSE(read_bytes(first.model) == read_bytes(other.model));
  EXPECT_FALSE(read_bytes(first.projector) == read_bytes(other.projector));
}

// The template engine the server renders the chat template with: Jinja, or its built-in templates.
class TinyModelInLlamaServer : public ::testing::TestWithParam<const char*> {};

TEST_P(TinyModelInLlamaServer, LoadsWithVisionGuardsPropsAndAnswersChats) {
  ASSERT_TRUE(fs::exists(llama_server_binary()))
      << llama_server_binary() << " is missing: run scripts/install-deps to build and install llama-server";
  ASSERT_TRUE(fs::exists(llama_vocab_gguf()))
      << llama_vocab_gguf() << " is missing: run scripts/install-deps to install the vocabulary GGUF";
  TempDir dir;
  const auto files = write_tiny_llama_model(dir.path);

  // One thread: the model is too small to gain from more, and llama-server's threads wait for each other by
  // spinning, which takes seconds per reply on a machine busy with other builds and tests.
  LlamaServer server({"-m", files.model.string(), "--mmproj", files.projector.string(), "--host", "127.0.0.1", "--port",
                      "0", "-c", "4096", "-np", "2", "-t", "1", "--no-webui", GetParam()});
  ASSERT_NE(server.port(), 0) << "llama-server did not start:\n" << server.output();
  const auto port = server.port();

  EXPECT_EQ(send_request(port, "GET", "/health").status, 200u);
  EXPECT_EQ(send_request(port, "GET", "/props").status, 401u);
  const auto props = send_request(port, "GET", "/props", {{"authorization", std::string("Bearer ") + kKey}});
  ASSERT_EQ(props.status, 200u) << props.body;
  const auto props_json = json::parse(props.body);
  EXPECT_EQ(props_json["default_generation_settings"]["n_ctx"], 2048) << "4096 tokens over 2 slots";
  EXPECT_EQ(props_json["total_slots"], 2);
  EXPECT_EQ(props_json["modalities"]["vision"], true);

  const auto plain = chat(port, chat_body("Describe the picture.", false));
  ASSERT_EQ(plain.status, 200u) << plain.body;
  const auto reply = json::parse(plain.body);
  EXPECT_EQ(reply["object"], "chat.completion");
  EXPECT_TRUE(reply["choices"][0]["message"]["content"].is_string()) << reply;
  expect_usage(reply["usage"]);

  const auto streamed = chat(port, chat_body("Count to three.", true));
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  EXPECT_NE(streamed.header("content-type").find("text/event-stream"), std::string::npos);
  ASSERT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;
  json last_chunk;
  std::size_t chunks = 0;
  for (std::size_t at = 0; (at = streamed.body.find("data: {", at)) != std::string::npos; ++at) {
    last_chunk = json::parse(streamed.body.substr(at + 6, streamed.body.find('\n', at) - at - 6));
    ++chunks;
  }
  EXPECT_GE(chunks, 2u) << streamed.body;
  expect_usage(last_chunk["usage"]);

  const json image_content =
      json::array({{{"type", "text"}, {"text", "Describe the picture."}},
                   {{"type", "image_url"}, {"image_url", {{"url", "data:image/bmp;base64," + base64(tiny_bmp())}}}}});
  const auto with_image = chat(port, chat_body(image_content, false));
  ASSERT_EQ(with_image.status, 200u) << with_image.body;
  const auto image_reply = json::parse(with_image.body);
  // The image's patches reach the model as embeddings on top of the same text's tokens.
  EXPECT_GT(image_reply["usage"]["prompt_tokens"].get<int>(), reply["usage"]["prompt_tokens"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(TemplateEngines, TinyModelInLlamaServer, ::testing::Values("--jinja", "--no-jinja"),
                         [](const auto& info) { return std::string(info.param[2] == 'j' ? "Jinja" : "BuiltIn"); });

}  // namespace
}  // namespace zv::testing
