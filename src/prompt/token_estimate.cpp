/*
 * Sizes messages and request overhead by counting characters rather than running a tokenizer, and
 * scans requests for recent images and a skill tool. The functions share no state and leave their
 * input unchanged. Message sizes are summed block by block, each quarter rounded down before it is
 * added, so many tiny blocks can count less than their joined text would.
 */
#include "prompt/token_estimate.hpp"

#include <limits>
#include <string>

#include "protocol/content.hpp"
#include "util/text.hpp"

namespace zv::prompt {

namespace {

// Characters of the value's compact JSON text ÷ 4, counted without writing the text.
std::uint64_t quarter_of_json_chars(const json::Value& value) { return json::dump_chars(value) / 4; }

// Compares against max - b because a + b itself would wrap: with a = max - 1 and b = 3, a exceeds
// max - 3 and the result stays at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t estimate_message_tokens(const protocol::AnthropicMessage& message) {
  // Content that is not a list is measured whole, JSON quotes included: the string hello world is
  // 13 characters, so 3 tokens.
  if (!message.content.is_array()) return quarter_of_json_chars(message.content);
  std::uint64_t images = 0;
  std::uint64_t sum = 0;
  for (const json::Value& block : message.content) {
    if (protocol::content_block::is_type(block, "image")) {
      ++images;
      continue;
    }
    if (protocol::content_block::is_type(block, "tool_result")) {
      auto content = block.find("content");
      if (content != block.end() && content->is_array()) {
        // Images inside a tool result get the flat rate too, so the block is measured from a copy
        // without them; otherwise their encoded data would count as text. The loop still reads the
        // original list, which emptying the copy's list leaves intact.
        json::Value without_images = block;
        json::Value& kept = without_images["content"];
        kept = json::Value::array();
        for (const json::Value& element : *content) {
          if (protocol::content_block::is_type(element, "image")) {
            ++images;
          } else {
            kept.push_back(element);
          }
        }
        sum = saturating_add(sum, quarter_of_json_chars(without_images));
        continue;
      }
    }
    sum = saturating_add(sum, quarter_of_json_chars(block));
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Dividing first detects a product that would overflow; 3 images give 6000.
  const std::uint64_t image_tokens = images > max / kImageTokenEstimate ? max : images * kImageTokenEstimate;
  return saturating_add(image_tokens, sum);
}

std::uint64_t estimate_request_fixed_overhead_tokens(const protocol::AnthropicRequest& request) {
  std::uint64_t system = 0;
  if (auto text = protocol::system_text(request.system)) system = protocol::count_chars(*text) / 4;
  std::uint64_t tools = request.tools ? quarter_of_json_chars(*request.tools) : 0;
  return system + tools;
}

bool request_has_new_images(const protocol::AnthropicRequest& request) {
  const auto& messages = request.messages;
  std::size_t start = 0;
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (messages[i - 1].role == "assistant") {
      // i is already one past the assistant message: for user, assistant, user it is 2. When the
      // assistant spoke last, start equals the size and the answer is false.
      start = i;
      break;
    }
  }
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (!protocol::extract_content(messages[i].content).images.empty()) return true;
  }
  return false;
}

bool request_has_skill_tool(const std::optional<json::Value>& tools) {
  if (!tools || !tools->is_array()) return false;
  for (const json::Value& tool : *tools) {
    const std::string* name = protocol::content_block::string_member(tool, "name");
    if (name == nullptr) continue;
    const std::string& text = *name;
    if (util::ascii_iequals(text, "skill")) return true;
  }
  return false;
}

}  // namespace zv::prompt
