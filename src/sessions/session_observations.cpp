/*
 * Builds the observation record of a request, names the file it goes to, and keeps the directory
 * of such files within its limits. spawn_session_observation() builds the record on the caller's
 * thread and passes it to the writer, which stamps it and serialises it with write_json(). The
 * writer's drain job calls prepare_write_target_blocking() before the file is first opened or when
 * it has to be made again, and the retention sweep when sweep_due() says so. launch_id() ties the
 * two paths together, since both the lines and the file name carry it.
 */
#include "sessions/session_observations.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "context/app_ctx.hpp"
#include "prompt/fingerprint.hpp"
#include "sessions/observation_writer.hpp"
#include "util/private_dir.hpp"
#include "util/uuid.hpp"

namespace zv::sessions {

namespace fs = std::filesystem;

void write_json(json::Writer& w, const SessionObservation& o) {
  w.begin_object();
  w.field("schema", o.schema);
  w.field("launch_id", o.launch_id);
  w.field("seq", o.seq);
  w.field("ts_ms", o.ts_ms);
  w.field("session_id_raw", o.session_id_raw);
  w.field("id_scope", o.id_scope);
  w.field("id_source", o.id_source);
  w.field("conversation_fingerprint", o.conversation_fingerprint);
  w.field("invariant_prefix_fingerprint", o.invariant_prefix_fingerprint);
  w.field("backend", o.backend);
  w.field("real_model", o.real_model);
  w.field("client_label", o.client_label);
  w.field("input_tokens", o.input_tokens);
  w.field("output_tokens", o.output_tokens);
  w.field("in_flight", o.in_flight);
  w.field("message_count", o.message_count);
  w.field("message_prefix_digests", o.message_prefix_digests);
  w.end_object();
}

const std::string& launch_id() {
  // Initialisation of a function static is thread-safe, so first callers on different threads get
  // one id.
  static const std::string id = util::uuid_v4_simple();
  return id;
}

namespace {

std::uint64_t file_size_or_zero(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool has_extension(const fs::path& path, const std::vector<std::string>& extensions) {
  const std::string ext = path.filename().extension().string();
  // extension() keeps its dot and takes only the last one: "x.jsonl.1" gives ".1", compared as
  // "1". Fewer than two characters means no extension or a bare dot.
  if (ext.size() < 2) return false;
  return std::find(extensions.begin(), extensions.end(), ext.substr(1)) != extensions.end();
}

}  // namespace

Result<WriteTarget> prepare_write_target_blocking(const fs::path& app_data_dir) {
  const fs::path dir = app_data_dir / kDirName;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Missing parents are created the same way; an existing entry must be a directory.
    const Status created = util::create_private_directories(dir);
    if (!created) return fail(fmt::format("Cannot create the directory {}: {}.", dir.string(), created.error()));
  }
  ::chmod(dir.c_str(), 0700);
  const fs::path file = dir / ("session-" + launch_id() + ".jsonl");
  return WriteTarget{dir, file, file_size_or_zero(file)};
}

void enforce_retention_by_extension(const fs::path& dir, const std::vector<std::string>& extensions,
                                    std::size_t max_files, std::uint64_t max_total_bytes, std::chrono::seconds max_age,
                                    std::chrono::system_clock::time_point now) {
  struct Entry {
    fs::path path;
    std::uint64_t size;
    std::chrono::system_clock::time_point modified;
    bool is_link;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& item : it) {
    if (!has_extension(item.path(), extensions)) continue;
    // The entry itself: a link is counted, aged and removed as the link, never through its target.
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    entries.push_back(Entry{item.path(), static_cast<std::uint64_t>(st.st_size), modified, S_ISLNK(st.st_mode)});
  }
  ::chmod(dir.c_str(), 0700);

  std::vector<Entry> kept;
  for (auto& e : entries) {
    // A modification time in the future counts as age zero, so such an entry is not removed for
    // its age; one exactly max_age old also stays.
    const auto age = e.modified > now ? std::chrono::system_clock::duration::zero() : now - e.modified;
    if (age > max_age) {
      ::unlink(e.path.c_str());
    } else {
      kept.push_back(std::move(e));
    }
  }
  // Equal times go in listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  std::uint64_t total = 0;
  for (const auto& e : kept) total += e.size;
  std::size_t first = 0;
  // The index walks up from the oldest entry. With a limit of 64 and sizes 30, 20 and 40, the
  // total of 90 falls to 60 after one removal and the loop stops. The result of unlink is not
  // looked at: the size is taken off all the same, so the loop still ends.
  while (first < kept.size() && total > max_total_bytes) {
    ::unlink(kept[first].path.c_str());
    total -= kept[first].size;
    ++first;
  }
  // Counts what the size limit left: with 62 entries and a maximum of 60, the two oldest go.
  while (first < kept.size() && kept.size() - first > max_files) {
    ::unlink(kept[first].path.c_str());
    ++first;
  }
  // A link has no mode of its own to set here, and its target is not ours to change.
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (!kept[i].is_link) ::chmod(kept[i].path.c_str(), 0600);
  }
}

bool sweep_due(std::uint64_t& last_sweep_secs, std::uint64_t now_secs) {
  // A clock set back before the last sweep gives 0 instead of wrapping round to a huge number.
  // With a last sweep at 1000, 1899 is not due (899 s) and 1900 is; only then is the time
  // recorded.
  const std::uint64_t since = now_secs > last_sweep_secs ? now_secs - last_sweep_secs : 0;
  if (since < kSweepEverySecs) return false;
  last_sweep_secs = now_secs;
  return true;
}

SessionObservation build_observation(const http::HeaderMap& headers, const std::optional<SessionIdentity>& identity,
                                     const protocol::AnthropicRequest& request, const ObservedOutcome& outcome) {
  SessionObservation o;
  // A fingerprint the caller already has is used as it is; the request is gone through only when
  // it is missing.
  o.invariant_prefix_fingerprint = outcome.invariant_prefix_fingerprint
                                       ? *outcome.invariant_prefix_fingerprint
                                       : prompt::invariant_prefix_fingerprint(request.system, request.tools);
  o.backend = outcome.backend;
  o.real_model = outcome.real_model;
  o.conversation_fingerprint =
      outcome.conversation_fingerprint ? *outcome.conversation_fingerprint : prompt::conversation_fingerprint(request);
  o.input_tokens = outcome.input_tokens;
  o.client_label = std::string(detect_client_label(headers));
  // Without an identity the three id fields stay empty.
  if (identity) {
    o.session_id_raw = identity->raw_id;
    o.id_scope = std::string(kSessionScope);
    o.id_source = std::string(identity->source);
  }
  o.message_prefix_digests = prompt::message_prefix_digests(request.messages, kPrefixDigestCount);
  // Held at the 32-bit maximum rather than wrapping to a small count.
  o.message_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(request.messages.size(), std::numeric_limits<std::uint32_t>::max()));
  return o;
}

void spawn_session_observation(context::AppCtx& ctx, const http::HeaderMap& headers,
                               const std::optional<SessionIdentity>& identity,
                               const protocol::AnthropicRequest& request, const ObservedOutcome& outcome) {
  // Checked before building, so without a writer no fingerprint is computed.
  if (!ctx.observations) return;
  ctx.observations->submit(build_observation(headers, identity, request, outcome));
}

}  // namespace zv::sessions
