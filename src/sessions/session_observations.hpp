#pragma once
// Session observations: one JSON line per client request that reached dispatch preparation, describing who
// sent it and its shape (client, session, fingerprints, prefix digests, serving engine and model), appended
// to "session-observations/session-{launch id}.jsonl" in the application-data directory. Nothing reads the
// files back; the disk-usage report counts and deletes them. Writing never delays or changes the request:
// the file work is the observation writer's, on the blocking pool, and every failure is dropped (the
// appender prints its own).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.hpp"
#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"
#include "sessions/client.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::sessions {

inline constexpr std::string_view kDirName = "session-observations";
inline constexpr std::uint64_t kRotateAtBytes = 2'097'152;
inline constexpr std::size_t kMaxFiles = 60;
inline constexpr std::uint64_t kMaxTotalBytes = 67'108'864;
inline constexpr std::chrono::seconds kMaxAge{1'209'600};
inline constexpr std::uint64_t kSweepEverySecs = 900;
inline constexpr std::size_t kPrefixDigestCount = 16;

// What the endpoint's outcome contributes. For a dispatched reply: the backend ("mlx" or "llama_cpp"), the
// engine-side model name and the conversation fingerprint the dispatch computed; for a streamed reply also
// the input-token count. Every other outcome leaves all four empty. The invariant-prefix fingerprint, when the
// caller has already computed it for the reply, is not computed again.
struct ObservedOutcome {
  std::string backend;
  std::string real_model;
  std::optional<std::string> conversation_fingerprint;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> invariant_prefix_fingerprint;
};

struct SessionObservation {
  std::uint32_t schema = 5;
  std::string launch_id;
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  std::optional<std::string> session_id_raw;
  std::optional<std::string> id_scope;
  std::optional<std::string> id_source;
  std::string conversation_fingerprint;
  std::uint64_t invariant_prefix_fingerprint = 0;
  std::string backend;
  std::string real_model;
  std::string client_label;
  std::optional<std::uint64_t> input_tokens;
  std::uint64_t output_tokens = 0;
  bool in_flight = false;
  std::uint32_t message_count = 0;
  std::vector<std::uint64_t> message_prefix_digests;
};

void write_json(json::Writer& w, const SessionObservation& observation);

// 32 lower-case hex digits, made once per process.
const std::string& launch_id();

struct WriteTarget {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::uint64_t size = 0;  // 0 when the file does not exist yet
};

// Creates the directory (0700) and names this process's file.
Result<WriteTarget> prepare_write_target_blocking(const std::filesystem::path& app_data_dir);

// Among the entries of `dir` whose extension (without its dot) is one of `extensions`, keeps none older than
// `max_age`, then at most `max_total_bytes` in all and at most `max_files`: the oldest go first, entries of equal
// age in listing order. Sets 0700 on the directory and 0600 on the entries left. Each entry is taken as itself: a
// link is aged, counted and removed as the link, and its target is never touched. Every failure is ignored (an
// unreadable directory: nothing).
// Observations sweep "jsonl" together with the rotated "1" generations, so those cannot pile up either.
void enforce_retention_by_extension(const std::filesystem::path& dir, const std::vector<std::string>& extensions,
                                    std::size_t max_files, std::uint64_t max_total_bytes, std::chrono::seconds max_age,
                                    std::chrono::system_clock::time_point now);

// Whether a sweep is due at `now_secs` given the last one; records `now_secs` when it is.
bool sweep_due(std::uint64_t& last_sweep_secs, std::uint64_t now_secs);

// The record of one request (launch id, sequence number and time are filled in by the background task).
SessionObservation build_observation(const http::HeaderMap& headers, const std::optional<SessionIdentity>& identity,
                                     const protocol::AnthropicRequest& request, const ObservedOutcome& outcome);

// Computes the record on the caller's task and hands it to the context's observation writer (none: nothing).
void spawn_session_observation(context::AppCtx& ctx, const http::HeaderMap& headers,
                               const std::optional<SessionIdentity>& identity,
                               const protocol::AnthropicRequest& request, const ObservedOutcome& outcome);

}  // namespace zv::sessions
