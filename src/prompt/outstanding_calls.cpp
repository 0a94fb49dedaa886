#include "prompt/outstanding_calls.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::prompt {

namespace {

constexpr std::string_view kSeparator = ", ";
constexpr std::string_view kNoId = "<tool_result with no tool_use_id>";

// A tool-use id as a note lists it: quoted by an excerpt.
std::string quoted_id(std::string_view id) { return util::quoted_excerpt(id, util::debug_str); }

}  // namespace

void OutstandingCalls::Totals::add(const Call& call) {
  ++count;
  bytes += call.quoted.size();
  chars += call.quoted_chars;
}

void OutstandingCalls::Totals::remove(const Call& call) {
  --count;
  bytes -= call.quoted.size();
  chars -= call.quoted_chars;
}

namespace {

const auto& call_of(const auto& entry) {
  if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(entry.second)>>) {
    return *entry.second;
  } else {
    return entry.second;
  }
}

}  // namespace

// The calls as a note lists them, ["t1", "t2"]: of a long list only the ends the note keeps are written, and the
// middle is counted.
template <class Calls>
void OutstandingCalls::write_list(util::EndsWithinBytes& out, const Calls& calls, const Totals& totals) {
  out.append("[");
  auto front = calls.begin();
  std::size_t written = 0;
  std::size_t written_bytes = 0;
  std::size_t written_chars = 0;
  for (; front != calls.end() && !out.start_is_kept(); ++front, ++written) {
    const Call& call = call_of(*front);
    if (written > 0) out.append(kSeparator);
    out.append(call.quoted, call.quoted_chars);
    written_bytes += call.quoted.size();
    written_chars += call.quoted_chars;
  }
  if (front != calls.end()) {
    // The end of the list: as much as the note keeps of it, or all that is left.
    std::vector<const Call*> back;
    std::size_t back_bytes = 0;
    std::size_t back_chars = 0;
    auto it = calls.end();
    while (it != front && back_bytes + back.size() * kSeparator.size() < out.max_bytes()) {
      const Call& call = call_of(*--it);
      back.push_back(&call);
      back_bytes += call.quoted.size();
      back_chars += call.quoted_chars;
    }
    if (const std::size_t middle = totals.count - written - back.size(); middle > 0) {
      const std::size_t separators = (written > 0 ? middle : middle - 1) * kSeparator.size();
      out.skip(totals.bytes - written_bytes - back_bytes + separators,
               totals.chars - written_chars - back_chars + separators);
      written += middle;
    }
    for (auto call = back.rbegin(); call != back.rend(); ++call, ++written) {
      if (written > 0) out.append(kSeparator);
      out.append((*call)->quoted, (*call)->quoted_chars);
    }
  }
  out.append("]");
}

void OutstandingCalls::issue(std::string id) {
  const std::uint64_t number = next_number_++;
  std::string quoted = quoted_id(id);
  const std::size_t chars = util::char_count(quoted);
  Call& call = calls_.emplace(number, Call{std::move(id), std::move(quoted), chars, std::nullopt}).first->second;
  totals_.add(call);
  auto [same, first] = by_id_.try_emplace(call.id, SameId{number, number});
  if (first) return;
  calls_.at(same->second.last).next_same_id = number;
  same->second.last = number;
  repeated_.emplace(number, &call);
  repeated_totals_.add(call);
}

void OutstandingCalls::clear() {
  by_id_.clear();
  repeated_.clear();
  calls_.clear();
  totals_ = {};
  repeated_totals_ = {};
}

std::vector<std::string> OutstandingCalls::ids() const {
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const auto& [number, call] : calls_) out.push_back(call.id);
  return out;
}

void OutstandingCalls::answer_first_of_its_id(std::uint64_t number) {
  auto answered = calls_.find(number);
  const Call& call = answered->second;
  totals_.remove(call);
  auto same = by_id_.find(call.id);
  if (!call.next_same_id) {
    by_id_.erase(same);
  } else {
    // The next call of the id is its first now: no longer a repeat, and the key's text lives in it.
    const Call& next = calls_.at(*call.next_same_id);
    repeated_.erase(*call.next_same_id);
    repeated_totals_.remove(next);
    auto node = by_id_.extract(same);
    node.key() = next.id;
    node.mapped().first = *call.next_same_id;
    by_id_.insert(std::move(node));
  }
  calls_.erase(answered);
}

ResultMatch OutstandingCalls::answer(const std::vector<const std::string*>& result_ids,
                                     std::vector<std::string>& notes) {
  if (repeated_totals_.count > 0) notes.push_back(repeated_note());
  ResultMatch match{.answers_a_call = std::vector<bool>(result_ids.size(), false)};
  // Per id, the call the next result of the id takes (none once they are all taken).
  std::unordered_map<std::string_view, std::optional<std::uint64_t>> next_call;
  std::vector<std::pair<std::uint64_t, std::size_t>> taken;  // (call, result)
  std::vector<const std::string*> unmatched;
  for (std::size_t r = 0; r < result_ids.size(); ++r) {
    const std::string* id = result_ids[r];
    std::optional<std::uint64_t> call;
    if (id != nullptr) {
      auto next = next_call.find(*id);
      if (next == next_call.end()) {
        auto same = by_id_.find(*id);
        next = next_call.emplace(*id, same == by_id_.end() ? std::nullopt : std::optional(same->second.first)).first;
      }
      call = next->second;
      if (call) next->second = calls_.at(*call).next_same_id;
    }
    if (!call) {
      unmatched.push_back(id);
      continue;
    }
    match.answers_a_call[r] = true;
    taken.emplace_back(*call, r);
  }
  // The calls outstanding when the message came are those its note lists.
  if (!unmatched.empty()) notes.push_back(unmatched_note(unmatched));
  // The calls of one id are taken in the order of issue: each is the first of its id when it is answered.
  for (const auto& [call, r] : taken) answer_first_of_its_id(call);
  std::sort(taken.begin(), taken.end());
  match.in_call_order.reserve(taken.size());
  for (const auto& [call, r] : taken) match.in_call_order.push_back(r);
  return match;
}

std::string OutstandingCalls::repeated_note() const {
  util::EndsWithinBytes note(note_bytes_);
  note.append("the same tool_use id was issued more than once without being answered in between (");
  write_list(note, repeated_, repeated_totals_);
  note.append(
      ") — tool_result correlation for a repeated id is inherently ambiguous; at most one tool_result can ever be "
      "matched per repeat, so any additional real answer for that id will be reported as unmatched below rather than "
      "actually being lost");
  return note.text();
}

std::string OutstandingCalls::unmatched_note(const std::vector<const std::string*>& unmatched) const {
  util::EndsWithinBytes note(note_bytes_);
  note.append("tool_result tool_use_id(s) [");
  for (std::size_t i = 0; i < unmatched.size(); ++i) {
    if (i > 0) note.append(kSeparator);
    note.append(quoted_id(names_a_call(unmatched[i]) ? std::string_view(*unmatched[i]) : kNoId));
  }
  note.append(
      "] did not match any still-unanswered tool_use id of the model's turn right before them (outstanding ids at "
      "this point: ");
  write_list(note, calls_, totals_);
  note.append(") — sending their output to the model as words of their turn rather than dropping them");
  return note.text();
}

}  // namespace zv::prompt
