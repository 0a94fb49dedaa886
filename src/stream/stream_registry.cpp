/*
 * Keeps the list of running streams and lets other code count them, signal them to stop and read
 * their prefill progress. Registering puts a handle in the list and returns a registration that
 * shares its cells; dropping that registration removes the handle again. Aborting only sends a
 * signal, so a stream stays counted until its registration goes. The list sits in a shared Inner
 * behind one mutex, and a departing stream wakes whoever waits for streams to end.
 */
#include "stream/stream_registry.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>

#include "async/finished_within.hpp"

namespace zv::stream {

std::uint64_t pack_prefill_progress(std::uint64_t processed, std::uint64_t total) {
  // Each count is cut to 32 bits before packing, so a large total cannot spill into the processed
  // half. For example, 3 of 10 becomes (3 << 32) | 10.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(processed)) << 32) | static_cast<std::uint32_t>(total);
}

std::pair<std::uint32_t, std::uint32_t> unpack_prefill_progress(std::uint64_t cell) {
  return {static_cast<std::uint32_t>(cell >> 32), static_cast<std::uint32_t>(cell)};
}

namespace {

// Shared by all registries in the process. It starts at 1 because id 0 marks a registration made
// outside a registry.
std::atomic<std::uint64_t> next_stream_id{1};

struct StreamHandle {
  async::WatchChannel<bool> cancel;
  // The same cell as the registration's output_started(): the stream sets it through there, and
  // the registry reads it here.
  std::shared_ptr<std::atomic<bool>> prefill_done;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::uint64_t id = 0;
  std::vector<std::string> other_names;

  bool answers_to(const std::string& alias, const std::string& name) const {
    return alias == name || std::find(other_names.begin(), other_names.end(), name) != other_names.end();
  }
};

// The cell with the most processed tokens; on a tie the later one (the scan goes in registration order).
void keep_best(std::uint64_t cell, std::optional<std::uint64_t>& best) {
  // An all-zero cell means no report yet and must not count as progress.
  if (cell == 0) return;
  // Only the high halves are compared, so 500 of 9000 beats 400 of 500: the choice goes by tokens
  // processed, not by the share done.
  if (!best || (cell >> 32) >= (*best >> 32)) best = cell;
}

}  // namespace

struct StreamRegistry::Inner {
  mutable std::mutex mutex;
  std::map<std::string, std::vector<StreamHandle>> by_alias;  // a key exists only while its list is non-empty
  std::size_t watching = 0;                                   // waits for streams to end (`active_count_once_ended`)
  async::WatchNotifier ended;                                 // bumped as a stream leaves while one waits

  // Removing an id that is no longer listed changes nothing.
  void unregister(const std::string& alias, std::uint64_t id) {
    bool watched = false;
    {
      std::lock_guard lock(mutex);
      auto it = by_alias.find(alias);
      if (it == by_alias.end()) return;
      std::erase_if(it->second, [id](const StreamHandle& h) { return h.id == id; });
      // Dropping the empty list keeps the rule that active_model_count() relies on.
      if (it->second.empty()) by_alias.erase(it);
      // Read under the same lock as the removal. A wait that registers after this point also
      // counts after it and no longer sees the stream, so skipping the notification loses no
      // wake-up.
      watched = watching > 0;
    }
    if (watched) ended.notify();
  }

  std::size_t count_answering(const std::string& name) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    each_answering(name, [&](const StreamHandle&) { ++n; });
    return n;
  }

  // Takes the shared pointer and the name by value, so the coroutine's frame owns both however
  // long it stays suspended.
  static boost::asio::awaitable<void> until_none_answers(std::shared_ptr<Inner> inner, std::string name) {
    for (;;) {
      // The version is read before the count: a stream that leaves after the count wakes the wait.
      const std::uint64_t seen = inner->ended.version();
      if (inner->count_answering(name) == 0) co_return;
      co_await inner->ended.wait_newer(seen);
    }
  }

  // Counted among the waits for streams to end while it lives.
  class Watching {
   public:
    // The count changes under the mutex so that unregister() sees either this wait or none, never
    // a half-made change.
    explicit Watching(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {
      std::lock_guard lock(inner_->mutex);
      ++inner_->watching;
    }
    ~Watching() {
      std::lock_guard lock(inner_->mutex);
      --inner_->watching;
    }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

   private:
    std::shared_ptr<Inner> inner_;
  };

  template <class F>
  void each_answering(const std::string& name, F&& f) const {
    // Takes no lock itself: the caller must hold the mutex, and `f` must not call anything that
    // locks it again. A handle is visited once, even if several of its names match.
    for (const auto& [alias, list] : by_alias) {
      for (const auto& h : list) {
        if (h.answers_to(alias, name)) f(h);
      }
    }
  }
};

StreamRegistry::StreamRegistry() : inner_(std::make_shared<Inner>()) {}

StreamRegistry::Registered StreamRegistry::register_stream(const std::string& alias,
                                                           std::vector<std::string> other_names) {
  std::erase(other_names, alias);
  // The values follow the order of StreamHandle's members, so reordering those members means
  // changing this line too.
  StreamHandle handle{async::WatchChannel<bool>(false), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::atomic<std::uint64_t>>(0), next_stream_id.fetch_add(1),
                      std::move(other_names)};
  // The receiver, the id and the shared cells are taken out before the handle is moved into the
  // list.
  auto receiver = handle.cancel.subscribe();
  const std::uint64_t id = handle.id;
  auto prefill_done = handle.prefill_done;
  auto progress = handle.progress;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->by_alias[alias].push_back(std::move(handle));
  }
  // A weak pointer keeps a registration from prolonging the list's life; if the registry is gone
  // first, the release does nothing.
  std::weak_ptr<Inner> weak = inner_;
  StreamRegistration registration(std::move(prefill_done), std::move(progress), [weak, alias, id] {
    if (auto inner = weak.lock()) inner->unregister(alias, id);
  });
  registration.set_id(id);
  return Registered{std::move(receiver), std::move(registration)};
}

// Matches the dispatch name alone, not `other_names`. Signalled streams stay listed, so a second
// call before they leave counts them again.
std::size_t StreamRegistry::abort_all(const std::string& alias) {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->by_alias.find(alias);
  if (it == inner_->by_alias.end()) return 0;
  for (auto& h : it->second) h.cancel.send(true);
  return it->second.size();
}

std::size_t StreamRegistry::abort_everything() {
  std::lock_guard lock(inner_->mutex);
  std::size_t n = 0;
  for (auto& [alias, list] : inner_->by_alias) {
    for (auto& h : list) h.cancel.send(true);
    n += list.size();
  }
  return n;
}

// The id must be listed under this very alias; an id found under another one yields false.
bool StreamRegistry::abort_one(const std::string& alias, std::uint64_t id) {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->by_alias.find(alias);
  if (it == inner_->by_alias.end()) return false;
  for (auto& h : it->second) {
    if (h.id == id) {
      h.cancel.send(true);
      return true;
    }
  }
  return false;
}

std::size_t StreamRegistry::active_count(const std::string& name) const { return inner_->count_answering(name); }

// Runs the wait under a time limit and then counts afresh. The registry object must outlive the
// await, because its members are used again after the suspension.
boost::asio::awaitable<std::size_t> StreamRegistry::active_count_once_ended(std::string name,
                                                                            std::shared_ptr<const Clock> clock,
                                                                            std::chrono::nanoseconds limit) const {
  // Must come before the first count, or a stream leaving in between would not notify.
  const Inner::Watching watching(inner_);
  auto executor = co_await boost::asio::this_coro::executor;
  auto waiting =
      async::finished_or_dropped_within(executor, Inner::until_none_answers(inner_, name), std::move(clock), limit);
  (void)co_await std::move(waiting);
  co_return active_count(name);
}

std::size_t StreamRegistry::active_model_count() const {
  std::lock_guard lock(inner_->mutex);
  // Counts keys, which works because a key exists only while it has streams.
  return inner_->by_alias.size();
}

std::size_t StreamRegistry::total_active_count() const {
  std::lock_guard lock(inner_->mutex);
  std::size_t n = 0;
  for (const auto& [alias, list] : inner_->by_alias) n += list.size();
  return n;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> StreamRegistry::prefill_progress(const std::string& name) const {
  std::lock_guard lock(inner_->mutex);
  std::optional<std::uint64_t> best;
  inner_->each_answering(name, [&](const StreamHandle& h) { keep_best(h.progress->load(), best); });
  if (!best) return std::nullopt;
  return unpack_prefill_progress(*best);
}

// Chosen by most processed tokens, not by age. Aliases are scanned in key order, so a tie between
// two of them goes to the later key.
std::optional<std::pair<std::uint32_t, std::uint32_t>> StreamRegistry::newest_prefill_progress() const {
  std::lock_guard lock(inner_->mutex);
  std::optional<std::uint64_t> best;
  for (const auto& [alias, list] : inner_->by_alias) {
    for (const auto& h : list) keep_best(h.progress->load(), best);
  }
  if (!best) return std::nullopt;
  return unpack_prefill_progress(*best);
}

bool StreamRegistry::any_active_stream_is_prefilling() const {
  std::lock_guard lock(inner_->mutex);
  for (const auto& [alias, list] : inner_->by_alias) {
    for (const auto& h : list) {
      // A stream counts as prefilling until its first-output flag is set, even if it has reported
      // no progress; with no streams the answer is false.
      if (!h.prefill_done->load()) return true;
    }
  }
  return false;
}

}  // namespace zv::stream
