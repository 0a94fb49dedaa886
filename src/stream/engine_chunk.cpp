/*
 * Fills an EngineChunk along two routes that must agree member for member. The tree route looks
 * members up in a parsed value; the text route moves one MemberReader forward, and each helper
 * consumes exactly one value before its caller asks for the next key. Of the two, only the tree
 * route fills engine_error, because the text route gives up at an "error" member. A change to how
 * a member is read on one route needs the same change on the other.
 */
#include "stream/engine_chunk.hpp"

#include <utility>

#include "json/member_reader.hpp"
#include "protocol/content.hpp"
#include "protocol/tool_markup.hpp"
#include "stream/stream_reader.hpp"

namespace zv::stream {
namespace {

using json::MemberReader;
using json::Value;
using protocol::engine_count;
using protocol::content_block::member;
using protocol::content_block::string_member;
using Kind = MemberReader::Kind;

// ------------------------------------------------------------------------------------------- from the tree

std::optional<std::string> optional_string(const std::string* text) {
  // A null pointer becomes no value, while an empty string stays a value, so a name of "" remains
  // distinct from a missing name.
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A missing member arrives as a null pointer and gives the same result as a member that is not a
// number: no value.
std::optional<double> number_as_double(const Value* value) {
  if (value && value->is_number()) return value->get<double>();
  return std::nullopt;
}

ToolCallDelta tool_call_from_value(const Value& entry) {
  ToolCallDelta call;
  // Entries without a usable index all read as index 0, so a converter that keys its calls by
  // index joins them into one call.
  call.index = engine_count(member(entry, "index")).value_or(0);
  const std::string* id = string_member(entry, "id");
  // An empty id counts as missing, which lets the converter mint one instead of passing on a
  // blank.
  if (id && !id->empty()) call.id = *id;
  if (const Value* function = member(entry, "function")) {
    call.name = optional_string(string_member(*function, "name"));
    call.arguments = optional_string(string_member(*function, "arguments"));
  }
  return call;
}

// Reads the finish reason before looking at the delta, since a choice without a delta object
// returns early and would otherwise lose its reason.
void choice_from_value(const Value& choice, EngineChunk& out) {
  out.has_choice = true;
  const std::string* reason = string_member(choice, "finish_reason");
  out.finish_reason = optional_string(reason);
  const Value* delta = member(choice, "delta");
  if (!delta || !delta->is_object()) return;
  out.content = protocol::content_value_to_text(member(*delta, "content"));
  const std::string* reasoning = string_member(*delta, "reasoning_content");
  if (reasoning && !reasoning->empty()) out.reasoning = *reasoning;
  const Value* calls = member(*delta, "tool_calls");
  if (calls && calls->is_array()) {
    // The list is created before the loop so that an empty array gives an engaged, empty list, not
    // the unset one that stands for "no array here".
    out.tool_calls.emplace();
    for (const Value& entry : *calls) out.tool_calls->push_back(tool_call_from_value(entry));
  }
}

// ------------------------------------------------------------------------------------------- from the text
//
// Each reader below takes the value at the cursor. A member met again replaces what its first occurrence set,
// as the tree keeps the later of two equal keys. Returning leaves the cursor after the value, or the reader
// stopped.

std::optional<MemberReader::Number> read_number(MemberReader& r) {
  if (r.peek() == Kind::Number) return r.read_number();
  // A value of the wrong kind must still be consumed, or the enclosing member loop would look for
  // its next key at the start of this value.
  r.skip_value();
  return std::nullopt;
}

// Accepts only numbers the reader typed as unsigned: 12 gives 12, while -3 and 1.5 give nothing.
std::optional<std::uint64_t> read_count(MemberReader& r) {
  auto number = read_number(r);
  if (!number || number->type != MemberReader::Number::Type::Unsigned) return std::nullopt;
  return number->u;
}

// Unlike read_count, takes a number of whatever type and converts it, so 12 and 12.5 both give a
// value.
std::optional<double> read_double(MemberReader& r) {
  auto number = read_number(r);
  return number ? std::optional<double>(number->as_double()) : std::nullopt;
}

// Gives nothing both for a value of another kind and for a string that fails to read. The caller
// can't tell these apart; the finish() check in read_engine_chunk settles the second case.
std::optional<std::string> read_optional_string(MemberReader& r) {
  std::string text;
  if (r.peek() != Kind::String) {
    r.skip_value();
    return std::nullopt;
  }
  if (!r.read_string(text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_nonempty_string(MemberReader& r) {
  auto text = read_optional_string(r);
  return text && !text->empty() ? std::move(text) : std::nullopt;
}

ToolCallDelta read_tool_call(MemberReader& r) {
  ToolCallDelta call;
  r.for_each_member([&](std::string_view key) {
    if (key == "index") {
      call.index = read_count(r).value_or(0);
    } else if (key == "id") {
      // Plain assignment lets a repeated id win even when it is empty: "a" followed by "" ends
      // with no id.
      call.id = read_nonempty_string(r);
    } else if (key == "function") {
      // Both fields are cleared because a second "function" replaces the first one whole. With
      // {"name":"f"} followed by {"arguments":"{}"}, the call ends with arguments and no name.
      call.name.reset();
      call.arguments.reset();
      r.for_each_member([&](std::string_view inner) {
        if (inner == "name") {
          call.name = read_optional_string(r);
        } else if (inner == "arguments") {
          call.arguments = read_optional_string(r);
        } else {
          r.skip_value();
        }
      });
    } else {
      r.skip_value();
    }
  });
  return call;
}

// Takes a string as it stands and null as empty text. Other kinds stop the reader, which sends the
// whole chunk to the tree route; elsewhere a member of an unexpected kind is merely skipped and
// left unset.
void read_content(MemberReader& r, std::string& content) {
  content.clear();
  const Kind kind = r.peek();
  if (kind == Kind::String) {
    r.read_string(content);
  } else if (kind == Kind::Null) {
    r.skip_value();
  } else {
    r.stop();  // a number's text or another value's reading: the tree reader's to decide
  }
}

// Clears just the fields a delta owns. The finish reason belongs to the choice around it and may
// already have been read, so it must survive.
void read_delta(MemberReader& r, EngineChunk& out) {
  out.content.clear();
  out.reasoning.reset();
  out.tool_calls.reset();
  r.for_each_member([&](std::string_view key) {
    if (key == "content") {
      read_content(r, out.content);
    } else if (key == "reasoning_content") {
      out.reasoning = read_nonempty_string(r);
    } else if (key == "tool_calls") {
      std::vector<ToolCallDelta> calls;
      // Calls gather in a local list first, so a later "tool_calls" that is not an array also
      // wipes an earlier list, while [] still gives an engaged, empty one.
      const bool is_array = r.for_each_element([&] { calls.push_back(read_tool_call(r)); });
      out.tool_calls = is_array ? std::optional(std::move(calls)) : std::nullopt;
    } else {
      r.skip_value();
    }
  });
}

// Clears the finish reason as well as the delta's fields, since a repeated "choices" replaces all
// that the first one set.
void read_choices(MemberReader& r, EngineChunk& out) {
  out.has_choice = false;
  out.content.clear();
  out.reasoning.reset();
  out.tool_calls.reset();
  out.finish_reason.reset();
  bool first = true;
  r.for_each_element([&] {
    // Only element 0 is read, as on the tree route; the exchange yields true once, and later
    // elements are stepped over.
    if (!std::exchange(first, false)) {
      r.skip_value();
      return;
    }
    // Set inside the loop, so an empty array leaves has_choice false.
    out.has_choice = true;
    r.for_each_member([&](std::string_view key) {
      if (key == "delta") {
        read_delta(r, out);
      } else if (key == "finish_reason") {
        out.finish_reason = read_optional_string(r);
      } else {
        r.skip_value();
      }
    });
  });
}

void read_usage(MemberReader& r, EngineChunk& out) {
  // The kind must be peeked before the value is consumed. A usage of 5 sets the flag with no
  // counts, because the tree route also tests only for null.
  out.has_usage = r.peek() != Kind::Null;
  out.prompt_tokens.reset();
  out.completion_tokens.reset();
  out.cached_tokens.reset();
  r.for_each_member([&](std::string_view key) {
    if (key == "prompt_tokens") {
      out.prompt_tokens = read_count(r);
    } else if (key == "completion_tokens") {
      out.completion_tokens = read_count(r);
    } else if (key == "prompt_tokens_details") {
      // A repeated details object without a cached count must not keep the count from the one
      // before it.
      out.cached_tokens.reset();
      r.for_each_member([&](std::string_view inner) {
        if (inner == "cached_tokens") {
          out.cached_tokens = read_count(r);
        } else {
          r.skip_value();
        }
      });
    } else {
      r.skip_value();
    }
  });
}

void read_timings(MemberReader& r, EngineChunk& out) {
  // Set without looking at the kind: even a null "timings" counts as present, just as the tree
  // route tests only that the member exists.
  out.has_timings = true;
  EngineTimings& t = out.timings;
  t = {};
  r.for_each_member([&](std::string_view key) {
    if (key == "prompt_ms") {
      t.prompt_ms = read_double(r);
    } else if (key == "predicted_ms") {
      t.predicted_ms = read_double(r);
    } else if (key == "prompt_n") {
      t.prompt_n = read_count(r);
    } else if (key == "predicted_n") {
      t.predicted_n = read_count(r);
    } else if (key == "draft_n") {
      t.draft_n = read_count(r);
    } else if (key == "draft_n_accepted") {
      t.draft_n_accepted = read_count(r);
    } else {
      r.skip_value();
    }
  });
}

// Each count is set on its own, so one may be present without the other.
void read_progress(MemberReader& r, EngineChunk& out) {
  out.progress_processed.reset();
  out.progress_total.reset();
  r.for_each_member([&](std::string_view key) {
    if (key == "processed") {
      out.progress_processed = read_count(r);
    } else if (key == "total") {
      out.progress_total = read_count(r);
    } else {
      r.skip_value();
    }
  });
}

}  // namespace

// An engine error does not end the reading: the chunk's other members are still filled in next to
// it.
EngineChunk engine_chunk_from_value(const Value& chunk) {
  EngineChunk out;
  out.engine_error = engine_error_in_stream(chunk);
  if (const Value* choices = member(chunk, "choices"); choices && choices->is_array() && !choices->empty()) {
    choice_from_value((*choices)[0], out);
  }
  if (const Value* usage = member(chunk, "usage"); usage && !usage->is_null()) {
    out.has_usage = true;
    out.prompt_tokens = engine_count(member(*usage, "prompt_tokens"));
    out.completion_tokens = engine_count(member(*usage, "completion_tokens"));
    const Value* details = member(*usage, "prompt_tokens_details");
    out.cached_tokens = details ? engine_count(member(*details, "cached_tokens")) : std::nullopt;
  }
  if (const Value* timings = member(chunk, "timings")) {
    out.has_timings = true;
    // Values are matched to fields by position, so this order must follow the declaration of
    // EngineTimings. Swapping two fields of the same type there would still compile and mix up the
    // figures.
    out.timings = EngineTimings{
        number_as_double(member(*timings, "prompt_ms")), number_as_double(member(*timings, "predicted_ms")),
        engine_count(member(*timings, "prompt_n")),      engine_count(member(*timings, "predicted_n")),
        engine_count(member(*timings, "draft_n")),       engine_count(member(*timings, "draft_n_accepted"))};
  }
  if (const Value* progress = member(chunk, "prompt_progress"); progress && progress->is_object()) {
    out.progress_processed = engine_count(member(*progress, "processed"));
    out.progress_total = engine_count(member(*progress, "total"));
  }
  return out;
}

// An empty result means "undecided", not "broken": the caller then parses the text and uses
// engine_chunk_from_value.
std::optional<EngineChunk> read_engine_chunk(std::string_view text) {
  MemberReader r(text);
  if (!r.enter_object()) return std::nullopt;
  EngineChunk out;
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "choices") {
      read_choices(r, out);
    } else if (key == "usage") {
      read_usage(r, out);
    } else if (key == "timings") {
      read_timings(r, out);
    } else if (key == "prompt_progress") {
      read_progress(r, out);
    } else if (key == "error") {
      return std::nullopt;  // whether and how it reports a failure is the tree reader's to say
    } else {
      r.skip_value();
    }
  }
  // The loop ends at the closing brace but also when the reader has stopped, as read_content can
  // force. Here the two are told apart, and a partly filled chunk is dropped.
  if (!r.finish()) return std::nullopt;
  return out;
}

}  // namespace zv::stream
