#pragma once
// The in-memory record of GGUF model set-up: per model id the status the dashboard polls, the claim that keeps
// two set-up runs (or a set-up and a deletion) of one model apart, and the cancel flag of the running set-up;
// per shared file the lock that keeps two models' set-ups from fetching it at the same time.
// Nothing is persisted: after a restart every model reads "idle" until detection recognises its files. Each map
// has its own mutex, held for one map operation only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/cancellation.hpp"
#include "async/keyed_locks.hpp"
#include "json/json.hpp"

namespace zv::llama_provision {

enum class LlamaProvisionStep { idle, checking_llama_server_binary, downloading_model, verifying, done, failed };

std::string_view step_name(LlamaProvisionStep step);

struct ProvisionStatus {
  LlamaProvisionStep step = LlamaProvisionStep::idle;
  std::optional<std::string> error;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
};

// {"step", "error", "bytes_downloaded", "bytes_total"} in that order, absent values as null.
std::string to_json_text(const ProvisionStatus& status);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class LlamaProvisioner {
 public:
  // True when the id was not claimed yet (and is now).
  bool try_start(const std::string& id);
  void finish(const std::string& id);
  bool claimed(const std::string& id) const;

  void set_step(const std::string& id, LlamaProvisionStep step);
  void set_failed(const std::string& id, std::string message);
  void set_download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total);
  ProvisionStatus status(const std::string& id) const;

  CancelFlag register_cancel_flag(const std::string& id);
  // Fires when the running set-up of the id is cancelled (for its waits); a fresh signal when none is running.
  async::CancellationSignal cancel_signal(const std::string& id) const;
  bool cancel_download(const std::string& id);

  // Keyed by the shared file's path.
  async::KeyedAsyncLocks& shared_asset_locks() { return shared_asset_locks_; }

 private:
  mutable std::mutex statuses_mutex_;
  std::map<std::string, ProvisionStatus, std::less<>> statuses_;
  mutable std::mutex in_flight_mutex_;
  std::set<std::string, std::less<>> in_flight_;
  mutable std::mutex cancel_mutex_;
  struct Cancel {
    CancelFlag flag;
    async::CancellationSignal signal;
  };
  std::map<std::string, Cancel, std::less<>> cancels_;
  async::KeyedAsyncLocks shared_asset_locks_;
};

}  // namespace zv::llama_provision
