#include "support/tiny_gguf.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::testing {

namespace fs = std::filesystem;

namespace {

// GGUF value types and the two tensor types the tiny models use.
enum class ValueType : std::uint32_t {
  u8 = 0,
  i8 = 1,
  u16 = 2,
  i16 = 3,
  u32 = 4,
  i32 = 5,
  f32 = 6,
  boolean = 7,
  string = 8,
  array = 9,
  u64 = 10,
  i64 = 11,
  f64 = 12,
};
enum class TensorType : std::uint32_t { f32 = 0, f16 = 1 };

constexpr std::uint32_t kGgufVersion = 3;
constexpr std::size_t kAlignment = 32;  // the default; the files carry no general.alignment
constexpr std::uint32_t kFileTypeMostlyF16 = 1;

// A short ChatML-style template: llama-server's Jinja engine renders it, and its built-in template detection
// recognises it when Jinja is off. With tools it lists them in a system turn and writes each call as
// «{"name": …, "arguments": …}», which lets llama-server build its tool-call grammar and parser from it. The
// markers are single characters and single tokens of the vocabulary, so a model can be made to prefer them (see
// `ends_replies_at_once`) and a text before a call can never end in part of one.
constexpr std::string_view kChatTemplate =
    "{%- if tools -%}"
    "{{- '<|im_start|>system\\n' -}}"
    "{%- if messages[0]['role'] == 'system' -%}{{- messages[0]['content'] + '\\n\\n' -}}{%- endif -%}"
    "{{- 'Tools:\\n' -}}"
    "{%- for tool in tools -%}{{- (tool | tojson) + '\\n' -}}{%- endfor -%}"
    "{{- 'To call a tool, write \u00ab{\"name\": <tool name>, \"arguments\": <arguments object>}\u00bb<|im_end|>\\n' "
    "-}}"
    "{%- endif -%}"
    "{%- for message in messages -%}"
    "{%- if message['role'] == 'system' and tools and loop.first -%}"
    "{%- elif message['role'] == 'assistant' and message['tool_calls'] -%}"
    "{{- '<|im_start|>assistant\\n' -}}"
    "{%- if message['content'] -%}{{- message['content'] + '\\n' -}}{%- endif -%}"
    "{%- for call in message['tool_calls'] -%}"
    "{%- set function = call['function'] if call['function'] else call -%}"
    "{{- '\u00ab{\"name\": \"' + function['name'] + '\", \"arguments\": ' -}}"
    "{%- if function['arguments'] is string -%}{{- function['arguments'] -}}"
    "{%- else -%}{{- function['arguments'] | tojson -}}{%- endif -%}"
    "{{- '}\u00bb' -}}"
    "{%- endfor -%}"
    "{{- '<|im_end|>\\n' -}}"
    "{%- else -%}"
    "{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>\\n' -}}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}";

// The tool-call markers of the template.
constexpr std::string_view kCallOpen = "\u00ab";
constexpr std::string_view kCallClose = "\u00bb";

std::size_t padded(std::size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

template <class T>
void append_pod(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void append_string(std::string& out, std::string_view text) {
  append_pod<std::uint64_t>(out, text.size());
  out.append(text);
}

// Reads a GGUF file's metadata: every key with its value kept as the file encodes it (type and payload), so keys
// can be copied into another file without knowing what they mean.
class MetadataReader {
 public:
  explicit MetadataReader(std::string bytes) : bytes_(std::move(bytes)) {}

  std::vector<std::pair<std::string, std::string>> read_all() {
    if (take(4) != "GGUF") fail("not a GGUF file");
    const auto version = take_pod<std::uint32_t>();
    if (version < 2 || version > 3) fail("unsupported GGUF version " + std::to_string(version));
    take_pod<std::int64_t>();  // tensor count
    const auto kv_count = take_pod<std::int64_t>();
    if (kv_count < 0) fail("negative key count");
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::int64_t i = 0; i < kv_count; ++i) {
      std::string key(take_string());
      const std::size_t start = pos_;
      skip_value(take_pod<std::uint32_t>());
      entries.emplace_back(std::move(key), bytes_.substr(start, pos_ - start));
    }
    return entries;
  }

 private:
  [[noreturn]] static void fail(const std::string& why) { throw std::runtime_error("vocabulary GGUF: " + why); }

  std::string_view take(std::size_t n) {
    if (n > bytes_.size() - pos_) fail("truncated metadata");
    std::string_view part(bytes_.data() + pos_, n);
    pos_ += n;
    return part;
  }

  template <class T>
  T take_pod() {
    T value;
    std::memcpy(&value, take(sizeof(T)).data(), sizeof(T));
    return value;
  }

  std::string_view take_string() { return take(take_pod<std::uint64_t>()); }

  void skip_value(std::uint32_t type) {
    switch (static_cast<ValueType>(type)) {
      case ValueType::u8:
      case ValueType::i8:
      case ValueType::boolean: take(1); return;
      case ValueType::u16:
      case ValueType::i16: take(2); return;
      case ValueType::u32:
      case ValueType::i32:
      case ValueType::f32: take(4); return;
      case ValueType::u64:
      case ValueType::i64:
      case ValueType::f64: take(8); return;
      case ValueType::string: take_string(); return;
      case ValueType::array: {
        const auto element_type = take_pod<std::uint32_t>();
        if (static_cast<ValueType>(element_type) == ValueType::array) fail("nested arrays");
        const auto count = take_pod<std::uint64_t>();
        for (std::uint64_t i = 0; i < count; ++i) skip_value(element_type);
        return;
      }
    }
    fail("unknown value type " + std::to_string(type));
  }

  std::string bytes_;
  std::size_t pos_ = 0;
};

// Builds a GGUF file in memory: metadata, tensor descriptions, then each tensor's data at an aligned offset.
class GgufWriter {
 public:
  void add_raw(std::string_view key, std::string_view encoded_value) {
    append_string(metadata_, key);
    metadata_.append(encoded_value);
    ++kv_count_;
  }
  void add_u32(std::string_view key, std::uint32_t value) { add_scalar(key, ValueType::u32, value); }
  void add_f32(std::string_view key, float value) { add_scalar(key, ValueType::f32, value); }
  void add_bool(std::string_view key, bool value) {
    add_scalar(key, ValueType::boolean, static_cast<std::uint8_t>(value ? 1 : 0));
  }
  void add_string(std::string_view key, std::string_view value) {
    std::string encoded;
    append_pod(encoded, ValueType::string);
    append_string(encoded, value);
    add_raw(key, encoded);
  }
  void add_f32_array(std::string_view key, const std::vector<float>& values) {
    std::string encoded;
    append_pod(encoded, ValueType::array);
    append_pod(encoded, ValueType::f32);
    append_pod<std::uint64_t>(encoded, values.size());
    for (float v : values) append_pod(encoded, v);
    add_raw(key, encoded);
  }

  // `dims` innermost first, as ggml counts them; `data` holds the elements in that order.
  void add_tensor(std::string_view name, const std::vector<std::uint64_t>& dims, TensorType type, std::string data) {
    append_string(tensor_infos_, name);
    append_pod<std::uint32_t>(tensor_infos_, static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) append_pod(tensor_infos_, d);
    append_pod(tensor_infos_, type);
    append_pod<std::uint64_t>(tensor_infos_, data_size_);
    data_size_ += padded(data.size());
    tensor_data_.push_back(std::move(data));
    ++tensor_count_;
  }

  void write(const fs::path& path) const {
    std::string head = "GGUF";
    append_pod(head, kGgufVersion);
    append_pod<std::int64_t>(head, tensor_count_);
    append_pod<std::int64_t>(head, kv_count_);
    head += metadata_;
    head += tensor_infos_;
    head.resize(padded(head.size()), '\0');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    static constexpr char kZeros[kAlignment] = {};
    for (const auto& data : tensor_data_) {
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.write(kZeros, static_cast<std::streamsize>(padded(data.size()) - data.size()));
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  template <class T>
  void add_scalar(std::string_view key, ValueType type, T value) {
    std::string encoded;
    append_pod(encoded, type);
    append_pod(encoded, value);
    add_raw(key, encoded);
  }

  std::string metadata_;
  std::string tensor_infos_;
  std::vector<std::string> tensor_data_;
  std::uint64_t data_size_ = 0;
  std::int64_t kv_count_ = 0;
  std::int64_t tensor_count_ = 0;
};

// IEEE half precision, rounded to nearest even.
std::uint16_t to_half(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t raw_exponent = (bits >> 23) & 0xffu;
  std::uint32_t mantissa = bits & 0x7fffffu;
  if (raw_exponent == 0xffu) return static_cast<std::uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u : 0u));
  const int exponent = static_cast<int>(raw_exponent) - 127 + 15;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  auto round_shift = [](std::uint32_t m, int shift, std::uint32_t base) {
    std::uint32_t result = base | (m >> shift);
    const std::uint32_t rest = m & ((1u << shift) - 1);
    const std::uint32_t half_way = 1u << (shift - 1);
    if (rest > half_way || (rest == half_way && (result & 1u))) ++result;  // a carry rolls into the exponent
    return result;
  };
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    return static_cast<std::uint16_t>(sign | round_shift(mantissa | 0x800000u, 14 - exponent, 0));
  }
  return static_cast<std::uint16_t>(sign | round_shift(mantissa, 13, static_cast<std::uint32_t>(exponent) << 10));
}

// Deterministic weights on every platform (splitmix64; the standard distributions differ between libraries).
class Weights {
 public:
  explicit Weights(std::uint64_t seed) : state_(seed) {}

  // `count` values uniform in [-scale, scale].
  std::vector<float> uniform(std::size_t count, float scale) {
    std::vector<float> values(count);
    for (auto& v : values) v = (static_cast<float>(next() >> 40) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * scale;
    return values;
  }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  std::uint64_t state_;
};

std::string f32_bytes(const std::vector<float>& values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (float v : values) append_pod(out, v);
  return out;
}

std::string f16_bytes(const std::vector<float>& values) {
  std::string out;
  out.reserve(values.size() * 2);
  for (float v : values) append_pod(out, to_half(v));
  return out;
}

std::uint64_t element_count(const std::vector<std::uint64_t>& dims) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

// Adds tensors with random or constant contents: matrices in f16, vectors in f32 (as converted models store them).
class TensorMaker {
 public:
  TensorMaker(GgufWriter& writer, Weights& weights) : writer_(writer), weights_(weights) {}

  // A weight matrix over dims.front() inputs, scaled so that activations keep their size from layer to layer.
  void matrix(std::string_view name, std::vector<std::uint64_t> dims) {
    random_f16(name, dims, 1.0f / std::sqrt(static_cast<float>(dims.front())));
  }
  void random_f16(std::string_view name, std::vector<std::uint64_t> dims, float scale) {
    writer_.add_tensor(name, dims, TensorType::f16, f16_bytes(weights_.uniform(element_count(dims), scale)));
  }
  void random_f32(std::string_view name, std::vector<std::uint64_t> dims, float scale) {
    writer_.add_tensor(name, dims, TensorType::f32, f32_bytes(weights_.uniform(element_count(dims), scale)));
  }
  void constant_f32(std::string_view name, std::uint64_t width, float value) {
    writer_.add_tensor(name, {width}, TensorType::f32, f32_bytes(std::vector<float>(width, value)));
  }

 private:
  GgufWriter& writer_;
  Weights& weights_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read the vocabulary GGUF " + path.string() +
                             " (scripts/install-deps installs it)");
  }
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read the vocabulary GGUF " + path.string());
  return bytes;
}

// The text model's shape.
constexpr std::uint64_t kEmbd = kTinyEmbeddingWidth;
constexpr std::uint64_t kBlocks = 2;
constexpr std::uint64_t kHeads = 4;
constexpr std::uint64_t kKvHeads = 2;
constexpr std::uint64_t kHeadWidth = kEmbd / kHeads;
constexpr std::uint64_t kFeedForward = 128;

// The vision projector's shape: a CLIP encoder over 32×32 images in 16-pixel patches, then two linear layers
// into the text model's embedding width. Its last block is not run (the projector reads the one before).
constexpr std::uint64_t kVisionEmbd = 32;
constexpr std::uint64_t kVisionBlocks = 2;
constexpr std::uint64_t kVisionHeads = 2;
constexpr std::uint64_t kVisionFeedForward = 64;
constexpr std::uint64_t kPatchSize = 16;
constexpr std::uint64_t kPatches = (kTinyImageSize / kPatchSize) * (kTinyImageSize / kPatchSize);

// The token list's length, and which tokens are ordinary text: neither control tokens nor the byte tokens that
// spell text outside the vocabulary one UTF-8 byte at a time.
struct Vocabulary {
  std::uint64_t size = 0;
  std::vector<bool> is_text;
  std::uint32_t eos_token = 0;
  std::vector<std::string> texts;
};

// SentencePiece writes a space as U+2581; text outside the vocabulary is spelled with byte tokens such as <0x0A>.
bool is_whitespace_token(std::string_view text) {
  if (text == "<0x09>" || text == "<0x0A>" || text == "<0x0D>" || text == "<0x20>") return true;
  constexpr std::string_view kSpace = "\xe2\x96\x81";
  if (text.empty() || text.size() % kSpace.size() != 0) return false;
  for (std::size_t at = 0; at < text.size(); at += kSpace.size()) {
    if (text.substr(at, kSpace.size()) != kSpace) return false;
  }
  return true;
}

std::vector<std::string> read_string_array(std::string_view value) {
  std::vector<std::string> out;
  std::size_t at = 2 * sizeof(std::uint32_t);  // value type, element type
  std::uint64_t count = 0;
  std::memcpy(&count, value.data() + at, sizeof count);
  at += sizeof count;
  for (std::uint64_t i = 0; i < count && at + sizeof(std::uint64_t) <= value.size(); ++i) {
    std::uint64_t length = 0;
    std::memcpy(&length, value.data() + at, sizeof length);
    at += sizeof length;
    out.emplace_back(value.substr(at, length));
    at += length;
  }
  return out;
}

constexpr std::int32_t kTokenTypeNormal = 1;
constexpr std::int32_t kTokenTypeUserDefined = 4;

Vocabulary copy_tokenizer(GgufWriter& out, const fs::path& vocab) {
  Vocabulary result;
  // Array values start with their element type and length.
  constexpr std::size_t kArrayHeader = 2 * sizeof(std::uint32_t) + sizeof(std::uint64_t);
  for (const auto& [key, value] : MetadataReader(read_file(vocab)).read_all()) {
    if (!key.starts_with("tokenizer.") || key == "tokenizer.chat_template") continue;
    if (key == "tokenizer.ggml.tokens") {
      std::memcpy(&result.size, value.data() + 2 * sizeof(std::uint32_t), sizeof result.size);
      result.texts = read_string_array(value);
    }
    if (key == "tokenizer.ggml.eos_token_id") {
      std::memcpy(&result.eos_token, value.data() + sizeof(std::uint32_t), sizeof result.eos_token);  // type, value
    }
    if (key == "tokenizer.ggml.token_type" && value.size() >= kArrayHeader) {
      const std::size_t count = (value.size() - kArrayHeader) / sizeof(std::int32_t);
      for (std::size_t i = 0; i < count; ++i) {
        std::int32_t type;
        std::memcpy(&type, value.data() + kArrayHeader + i * sizeof type, sizeof type);
        result.is_text.push_back(type == kTokenTypeNormal || type == kTokenTypeUserDefined);
      }
    }
    out.add_raw(key, value);
  }
  if (result.size == 0) throw std::runtime_error("vocabulary GGUF " + vocab.string() + " has no tokenizer.ggml.tokens");
  result.is_text.resize(result.size, true);
  result.texts.resize(result.size);
  return result;
}

void add_blocks(TensorMaker& t) {
  for (std::uint64_t b = 0; b < kBlocks; ++b) {
    const std::string blk = "blk." + std::to_string(b) + ".";
    t.constant_f32(blk + "attn_norm.weight", kEmbd, 1.0f);
    t.matrix(blk + "attn_q.weight", {kEmbd, kEmbd});
    t.matrix(blk + "attn_k.weight", {kEmbd, kKvHeads * kHeadWidth});
    t.matrix(blk + "attn_v.weight", {kEmbd, kKvHeads * kHeadWidth});
    t.matrix(blk + "attn_output.weight", {kEmbd, kEmbd});
    t.constant_f32(blk + "ffn_norm.weight", kEmbd, 1.0f);
    t.matrix(blk + "ffn_gate.weight", {kEmbd, kFeedForward});
    t.matrix(blk + "ffn_up.weight", {kEmbd, kFeedForward});
    t.matrix(blk + "ffn_down.weight", {kFeedForward, kEmbd});
  }
}

void write_text_model(const fs::path& path, const std::string& name, Weights& weights, const TinyModelShape& shape) {
  GgufWriter out;
  out.add_string("general.architecture", "llama");
  out.add_string("general.name", name);
  out.add_u32("general.file_type", kFileTypeMostlyF16);
  out.add_u32("llama.context_length", shape.context_length);
  out.add_u32("llama.embedding_length", kEmbd);
  out.add_u32("llama.block_count", kBlocks);
  out.add_u32("llama.feed_forward_length", kFeedForward);
  out.add_u32("llama.attention.head_count", kHeads);
  out.add_u32("llama.attention.head_count_kv", kKvHeads);
  out.add_u32("llama.rope.dimension_count", kHeadWidth);
  out.add_f32("llama.rope.freq_base", 10000.0f);
  out.add_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  const Vocabulary vocab = copy_tokenizer(out, llama_vocab_gguf());
  const std::uint64_t vocab_size = vocab.size;
  out.add_u32("llama.vocab_size", static_cast<std::uint32_t>(vocab_size));
  out.add_string("tokenizer.chat_template", kChatTemplate);
  // No space before the first word: llama-server tokenizes the generation prompt on its own to advance a
  // tool-call grammar past it, and a leading space would glue onto its first character.
  out.add_bool("tokenizer.ggml.add_space_prefix", false);

  TensorMaker t(out, weights);
  if (shape.ends_replies_at_once) {
    // A large first component in every token's embedding keeps that component of the final hidden state
    // positive, and only a few output rows read it: the end-of-sequence token always wins. Where a grammar forbids
    // it (a tool call the request requires), the template's call-opening marker comes next, then its closing
    // marker, then closing braces, and whitespace last: a forced call is written at once, its objects close as soon
    // as the grammar lets them (a brace joined to a comma would start a second call) and so does the call.
    auto embeddings = weights.uniform(kEmbd * vocab_size, 1.0f);
    auto output = weights.uniform(kEmbd * vocab_size, 0.5f);
    for (std::uint64_t token = 0; token < vocab_size; ++token) {
      embeddings[token * kEmbd] = 10.0f;
      const std::string& text = vocab.texts[token];
      float preference = 0.0f;
      if (token == vocab.eos_token) {
        preference = 30.0f;
      } else if (text == kCallOpen) {
        preference = 24.0f;
      } else if (text == kCallClose) {
        preference = 18.0f;
      } else if (text == "}" || text == "}}") {
        preference = 12.0f;
      } else if (is_whitespace_token(text)) {
        preference = -12.0f;
      }
      output[token * kEmbd] = preference;
    }
    out.add_tensor("token_embd.weight", {kEmbd, vocab_size}, TensorType::f16, f16_bytes(embeddings));
    t.constant_f32("output_norm.weight", kEmbd, 1.0f);
    out.add_tensor("output.weight", {kEmbd, vocab_size}, TensorType::f16, f16_bytes(output));
    add_blocks(t);
    out.write(path);
    return;
  }
  t.random_f16("token_embd.weight", {kEmbd, vocab_size}, 1.0f);
  t.constant_f32("output_norm.weight", kEmbd, 1.0f);
  // An output layer of its own: one tied to the token embeddings would make a random model repeat its last
  // prompt token forever, since the residual stream is dominated by that token's own embedding. The rows of
  // control and byte tokens are zero: their logit stays 0 while ordinary tokens spread to about ±15, so the model
  // never ends early by chance nor writes a lone UTF-8 byte (which llama-server answers with an error 500).
  auto output = weights.uniform(kEmbd * vocab_size, 1.0f);
  for (std::uint64_t token = 0; token < vocab_size; ++token) {
    if (!vocab.is_text[token]) std::fill_n(output.begin() + static_cast<std::ptrdiff_t>(token * kEmbd), kEmbd, 0.0f);
  }
  out.add_tensor("output.weight", {kEmbd, vocab_size}, TensorType::f16, f16_bytes(output));
  add_blocks(t);
  out.write(path);
}

void write_projector(const fs::path& path, const std::string& name, Weights& weights) {
  GgufWriter out;
  out.add_string("general.architecture", "clip");
  out.add_string("general.name", name);
  out.add_u32("general.file_type", kFileTypeMostlyF16);
  out.add_bool("clip.has_vision_encoder", true);
  out.add_string("clip.projector_type", "mlp");
  out.add_bool("clip.use_gelu", true);
  out.add_u32("clip.vision.image_size", kTinyImageSize);
  out.add_u32("clip.vision.patch_size", kPatchSize);
  out.add_u32("clip.vision.embedding_length", kVisionEmbd);
  out.add_u32("clip.vision.feed_forward_length", kVisionFeedForward);
  out.add_u32("clip.vision.block_count", kVisionBlocks);
  out.add_u32("clip.vision.projection_dim", kEmbd);
  out.add_u32("clip.vision.attention.head_count", kVisionHeads);
  out.add_f32("clip.vision.attention.layer_norm_epsilon", 1e-5f);
  out.add_f32_array("clip.vision.image_mean", {0.5f, 0.5f, 0.5f});
  out.add_f32_array("clip.vision.image_std", {0.5f, 0.5f, 0.5f});

  TensorMaker t(out, weights);
  t.matrix("v.patch_embd.weight", {kPatchSize, kPatchSize, 3, kVisionEmbd});
  t.random_f32("v.patch_embd.bias", {kVisionEmbd}, 0.02f);
  t.random_f32("v.position_embd.weight", {kVisionEmbd, kPatches}, 0.02f);
  t.constant_f32("v.pre_ln.weight", kVisionEmbd, 1.0f);
  t.constant_f32("v.pre_ln.bias", kVisionEmbd, 0.0f);
  for (std::uint64_t b = 0; b < kVisionBlocks; ++b) {
    const std::string blk = "v.blk." + std::to_string(b) + ".";
    t.constant_f32(blk + "ln1.weight", kVisionEmbd, 1.0f);
    t.constant_f32(blk + "ln1.bias", kVisionEmbd, 0.0f);
    for (const char* part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
      t.matrix(blk + part + ".weight", {kVisionEmbd, kVisionEmbd});
      t.random_f32(blk + part + ".bias", {kVisionEmbd}, 0.02f);
    }
    t.constant_f32(blk + "ln2.weight", kVisionEmbd, 1.0f);
    t.constant_f32(blk + "ln2.bias", kVisionEmbd, 0.0f);
    t.matrix(blk + "ffn_up.weight", {kVisionEmbd, kVisionFeedForward});
    t.random_f32(blk + "ffn_up.bias", {kVisionFeedForward}, 0.02f);
    t.matrix(blk + "ffn_down.weight", {kVisionFeedForward, kVisionEmbd});
    t.random_f32(blk + "ffn_down.bias", {kVisionEmbd}, 0.02f);
  }
  t.matrix("mm.0.weight", {kVisionEmbd, kEmbd});
  t.random_f32("mm.0.bias", {kEmbd}, 0.02f);
  t.matrix("mm.2.weight", {kEmbd, kEmbd});
  t.random_f32("mm.2.bias", {kEmbd}, 0.02f);
  out.write(path);
}

fs::path path_from_environment(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? fs::path(value) : fs::path(fallback);
}

}  // namespace

fs::path llama_vocab_gguf() {
  return path_from_environment("ZV_LLAMA_VOCAB", "/usr/local/share/zorvane-llama/ggml-vocab-llama-spm.gguf");
}

fs::path llama_server_binary() { return path_from_environment("ZV_LLAMA_SERVER", "/usr/local/bin/llama-server"); }

TinyModelFiles write_tiny_llama_model(const fs::path& dir, const std::string& stem, std::uint32_t seed,
                                      TinyModelShape shape) {
  TinyModelFiles files{dir / (stem + ".gguf"), dir / ("mmproj-" + stem + ".gguf")};
  // The two files draw from separate streams, so that either one depends only on the seed.
  Weights text_weights(seed);
  write_text_model(files.model, stem, text_weights, shape);
  Weights vision_weights(static_cast<std::uint64_t>(seed) << 32 | 0x5eedu);
  write_projector(files.projector, "mmproj-" + stem, vision_weights);
  return files;
}

}  // namespace zv::testing
