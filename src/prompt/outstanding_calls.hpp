#pragma once
// The calls of the model's turn that no tool result has answered yet, kept from message to message as a
// conversation is converted, and the matching of one message's results against them with the Live Log notes it
// leaves. A step costs what its message holds, not what the conversation holds: a turn of many calls answered one
// message at a time stays linear, and so do its notes, whose long lists are written as the Live Log keeps them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::util {
class EndsWithinBytes;
}

namespace zv::prompt {

// Whether a result names the call it answers: an empty id names none.
inline bool names_a_call(const std::string* tool_use_id) { return tool_use_id != nullptr && !tool_use_id->empty(); }

// Which of a message's results (given by their tool-use ids, in block order) answer an outstanding call, and in the
// order the calls were issued.
struct ResultMatch {
  std::vector<std::size_t> in_call_order;  // indexes of the results that answer a call
  std::vector<bool> answers_a_call;        // per result
};

class OutstandingCalls {
 public:
  // A note longer than `note_bytes` is given as util::ends_within_bytes cuts it to that length.
  explicit OutstandingCalls(std::size_t note_bytes = std::string::npos) : note_bytes_(note_bytes) {}
  OutstandingCalls(const OutstandingCalls&) = delete;
  OutstandingCalls& operator=(const OutstandingCalls&) = delete;

  void issue(std::string id);
  void clear();
  // The ids in the order they were issued.
  std::vector<std::string> ids() const;

  // Each result takes the earliest outstanding call of its id that no result before it took; the calls taken are
  // answered. Notes the ids issued more than once and not answered in between, and the results that answer no call.
  ResultMatch answer(const std::vector<const std::string*>& result_ids, std::vector<std::string>& notes);

 private:
  struct Call {
    std::string id;
    std::string quoted;  // the id as a note lists it, made once: a note may list the call again for each message
    std::size_t quoted_chars = 0;
    std::optional<std::uint64_t> next_same_id;  // the next call issued under the same id
  };
  // The size of a list of calls as a note writes it.
  struct Totals {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t chars = 0;
    void add(const Call& call);
    void remove(const Call& call);
  };
  struct SameId {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };

  template <class Calls>
  static void write_list(util::EndsWithinBytes& out, const Calls& calls, const Totals& totals);
  void answer_first_of_its_id(std::uint64_t number);
  std::string repeated_note() const;
  std::string unmatched_note(const std::vector<const std::string*>& unmatched) const;

  std::size_t note_bytes_;
  std::uint64_t next_number_ = 0;
  std::map<std::uint64_t, Call> calls_;  // by the order of issue
  Totals totals_;
  // The calls after the first of their id, in the order of issue.
  std::map<std::uint64_t, const Call*> repeated_;
  Totals repeated_totals_;
  // The key is the id of the first call of its id.
  std::unordered_map<std::string_view, SameId> by_id_;
};

}  // namespace zv::prompt
