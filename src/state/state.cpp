/*
 * Keeps the program's persisted settings and per-model records in memory and mirrors them to one
 * JSON file. At startup load reads that file, sets an unreadable one aside, repairs or migrates
 * certain values and builds the shared AppState. From then on readers copy what they need out of
 * state_ under state_mutex_, while a changing method checks its input, edits state_ under that
 * mutex, releases it and calls persist. Releasing first matters because persist takes state_mutex_
 * itself to copy the document, and then serializes and writes the copy under persist_mutex_ alone.
 * A failed save does not undo the change in memory; it is reported to the caller and noted in a
 * marker file that the next start reads.
 */
#include "state/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "util/private_dir.hpp"
#include "util/utf8.hpp"

namespace zv::state {
namespace {

// 30 × 86,400,000 ms. The tests against this limit use "greater than", so an entry exactly 30 days
// old still counts.
constexpr std::uint64_t PREFIX_MAX_AGE_MS = 2'592'000'000;  // 30 days
// note_invariant_prefix_recurring trims the map to this size after each insertion, dropping the
// entries seen longest ago.
constexpr std::size_t PREFIX_MAX_ENTRIES = 20;
// Written into each new prefix entry. recurring_invariant_prefixes skips entries with a lower
// number, so raising it hides all entries stored before without deleting them; they leave the map
// by age or by the size limit.
constexpr std::uint8_t PREFIX_KEY_SCHEME = 2;

// The operating system's description of an errno value.
std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---------------------------------------------------------------------------------------------- document reading

std::set<std::string> read_set(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  // An absent member reads as an empty set, so a document written before the member existed still
  // loads.
  if (v == nullptr) return {};
  // Read as a list first and then turned into a set, so a name repeated in the file collapses into
  // one entry instead of being an error.
  auto items = json::read_value<std::vector<std::string>>(*v, o.at(key));
  return std::set<std::string>(items.begin(), items.end());
}

// Named arrays rather than literals, because a string literal cannot be a template argument and
// read_opaque_map takes its record name as one.
constexpr char MLX_CALIBRATION_NAME[] = "MlxCalibrationRecord";
constexpr char LLAMA_CALIBRATION_NAME[] = "LlamaCalibrationRecord";
constexpr char LLAMA_CALIBRATION_FAILURE_NAME[] = "LlamaCalibrationFailure";

// Records of other subsystems, held whole as JSON objects.
template <const char* RECORD_NAME>
std::map<std::string, json::Value> read_opaque_map(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return {};
  auto out = json::read_value<std::map<std::string, json::Value>>(*v, o.at(key));
  // Only the outer shape is checked here: each record must be a JSON object, and its members are
  // passed through untouched. One record of another type fails the read of the whole document.
  for (const auto& [id, record] : out) {
    if (!record.is_object()) json::throw_invalid_type(record, "struct " + std::string(RECORD_NAME));
  }
  return out;
}

// Gives a value-initialized T for an absent member: zero for the version numbers, empty for the
// maps, and the type's own defaults for the settings records. load relies on that zero to
// recognise a document that has not been through its migrations.
template <class T>
T value_or_default(const json::Object& o, std::string_view key) {
  return o.value_or<T>(key, T{});
}

// A plain function wrapper, so that member() can be handed it by name with only T filled in, in
// the same shape as read_set and value_or_default.
template <class T>
std::optional<T> optional_member(const json::Object& o, std::string_view key) {
  return o.optional<T>(key);
}

// Reads one member of the document; an error that no record placed more closely is placed in the member's
// own value (which has a position when it is an object or an array).
template <class Read>
auto member(const json::Object& o, std::string_view key, Read read) {
  // The pointer is what position_of later looks up to turn the failure into a line and column.
  return read_placed(o.at(key).pointer, [&] { return read(o, key); });
}

// Builds the state member by member; the first bad member throws and nothing of the partly filled
// state is returned. The names here must match those in write_state_document: a member handled in
// only one of the two would not survive a restart. The current time is needed only for the
// disabled models.
PersistedState read_document(const json::Object& o, std::uint64_t now_ms) {
  PersistedState s;
  const json::Value* disabled = o.find("disabled_models");
  // "killed_models" is an older name of the same member: every repeat is reported under the current name.
  const json::Value* killed = nullptr;
  // A repeated "killed_models" makes find throw an error about that name, which is replaced here
  // by one about the current name. The lookup of "disabled_models" above stands outside the try,
  // because its own error already carries the right name.
  try {
    killed = o.find("killed_models");
  } catch (const json::ReadError&) {
    throw json::ReadError("duplicate field `disabled_models`");
  }
  // Both names together count as one member given twice, since there would be no rule for which of
  // the two lists should win.
  if (disabled != nullptr && killed != nullptr) throw json::ReadError("duplicate field `disabled_models`");
  if (disabled != nullptr) {
    s.disabled_models = deserialize_disabled_models(*disabled, o.at("disabled_models"), now_ms);
  } else if (killed != nullptr) {
    // A list under the older name is read in the same way but located under its own key, so an
    // error points at the text really in the file. Saving writes only "disabled_models", so the
    // older name disappears with the next save.
    s.disabled_models = deserialize_disabled_models(*killed, o.at("killed_models"), now_ms);
  }
  s.pinned_models = member(o, "pinned_models", read_set);
  s.vadud1 = member(o, "vadud1", value_or_default<Vadud1State>);
  s.reasoning_effort_overrides =
      member(o, "reasoning_effort_overrides", value_or_default<std::map<std::string, std::string>>);
  s.mlx_thinking_history_hidden = member(o, "mlx_thinking_history_hidden", read_set);
  s.mlx_calibration = member(o, "mlx_calibration", read_opaque_map<MLX_CALIBRATION_NAME>);
  s.llama_calibration = member(o, "llama_calibration", read_opaque_map<LLAMA_CALIBRATION_NAME>);
  s.llama_calibration_failures =
      member(o, "llama_calibration_failures", read_opaque_map<LLAMA_CALIBRATION_FAILURE_NAME>);
  s.gateway_key = member(o, "gateway_key", optional_member<std::string>);
  s.cf_model_status_flags =
      member(o, "cf_model_status_flags", value_or_default<std::map<std::string, std::vector<ModelStatusFlag>>>);
  s.vision_check_status =
      member(o, "vision_check_status", value_or_default<std::map<std::string, CredentialCheckResult>>);
  s.guard_settings = member(o, "guard_settings", value_or_default<settings::GuardSettings>);
  s.llama_tuning = member(o, "llama_tuning", value_or_default<settings::LlamaTuning>);
  s.mlx_tuning = member(o, "mlx_tuning", value_or_default<settings::MlxTuning>);
  s.llama_tuning_overrides =
      member(o, "llama_tuning_overrides", value_or_default<std::map<std::string, settings::LlamaTuningPatch>>);
  s.mlx_tuning_overrides =
      member(o, "mlx_tuning_overrides", value_or_default<std::map<std::string, settings::MlxTuningPatch>>);
  s.last_update_check_at_ms = member(o, "last_update_check_at_ms", optional_member<std::uint64_t>);
  s.last_update_result = member(o, "last_update_result", optional_member<PersistedUpdateResult>);
  s.adapter_manifest_last_fetch_at_ms = member(o, "adapter_manifest_last_fetch_at_ms", optional_member<std::uint64_t>);
  s.adapter_manifest_last_fetch_result =
      member(o, "adapter_manifest_last_fetch_result", optional_member<PersistedAdapterManifestFetchResult>);
  s.invariant_prefix_recurring =
      member(o, "invariant_prefix_recurring", value_or_default<std::map<std::string, PersistedInvariantPrefixEntry>>);
  s.invariant_prefix_salt = member(o, "invariant_prefix_salt", optional_member<std::uint64_t>);
  s.guard_defaults_version = member(o, "guard_defaults_version", value_or_default<std::uint32_t>);
  s.llama_tuning_defaults_version = member(o, "llama_tuning_defaults_version", value_or_default<std::uint32_t>);
  return s;
}

// Items come out in the set's sorted order, so the same set gives the same text in every save.
void write_set(json::Writer& w, std::string_view key, const std::set<std::string>& set) {
  w.key(key);
  w.begin_array();
  for (const auto& item : set) w.string(item);
  w.end_array();
}

// ---------------------------------------------------------------------------------------------- files

struct FileRead {
  // An empty file gives an empty string, not an absent one. load therefore tries to parse it
  // instead of treating it as a file that does not exist.
  std::optional<std::string> text;
  int error = 0;  // errno when text is absent
};

// Reads until read returns 0 rather than asking for the size first, so a file that changes length
// meanwhile needs no special case. A read interrupted by a signal is repeated; any other error
// discards what was read so far.
FileRead read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileRead{std::nullopt, errno};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return FileRead{std::nullopt, err};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return FileRead{std::move(text), 0};
}

// write may take fewer bytes than offered, so the rest is offered again: of 100 bytes with 60
// taken, remove_prefix leaves the last 40 for the next round. An interrupted call wrote nothing
// and is simply repeated. Empty input succeeds without a call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns only when the system reports the file's data as stored, repeating the call if a signal
// interrupts it. RealDiskWriter::write needs this before its rename, so that the final name does
// not point at data that a power cut could still lose.
Status flush_to_disk(int fd) {
  for (;;) {
#ifdef __APPLE__
    // On macOS a plain fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive
    // to empty that as well.
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    // Flushes the contents and the metadata needed to read them back, such as the size, but may
    // leave out the timestamps.
    const int rc = ::fdatasync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// The state file's own name: its last component, or "state" when it has none that is UTF-8 text.
std::string state_file_name(const std::filesystem::path& path) {
  auto name = path.filename().string();
  return name.empty() || !util::is_valid_utf8(name) ? std::string("state") : name;
}

std::filesystem::path state_dir(const std::filesystem::path& path) {
  // A bare file name has an empty parent, and opening or creating an empty path fails, so "."
  // stands for the current directory.
  auto dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Sits beside the state file: /data/state.json gives /data/state.json.unpersisted-warning. persist
// writes it after a save that failed for good and removes it after one that worked; load reports
// and removes it.
std::filesystem::path marker_path(const std::filesystem::path& path) {
  return state_dir(path) / (state_file_name(path) + ".unpersisted-warning");
}

// A key the system makes: the product's name, a hyphen, and the 32 hexadecimal digits of a random UUID v4.
std::string new_gateway_key() { return "zorvane-" + util::uuid_v4_simple(); }

// Padded with zeros to 16 digits, so 255 becomes 00000000000000ff. One fingerprint thus has one
// spelling, which matters because the text is part of the map key in
// note_invariant_prefix_recurring.
std::string hex_u64(std::uint64_t value) { return fmt::format("{:016x}", value); }

// `fingerprint_hex` as stored: hexadecimal digits in either case, an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_fingerprint_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // The shift below would push out the top four bits, so a value that already uses them is
    // refused. Leading zeros do not count towards this: a text longer than 16 digits passes as
    // long as its value fits.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    // The shift leaves the low four bits zero, so the OR adds the digit. For "ff" the value goes
    // from 0 to 15 and then to 15 × 16 + 15 = 255.
    value = (value << 4) | digit;
  }
  return value;
}

// Gives 0 when the clock has been set back. With unsigned numbers, 5 minus 9 would otherwise wrap
// to nearly 2^64 and make a fresh entry look older than any limit.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Model keys reach the state from request paths and bodies; text that is not UTF-8 would make the state file
// unreadable at the next start, so it is refused before anything changes.
Status check_model_key(std::string_view key) {
  if (util::is_valid_utf8(key)) return {};
  return fail("A model name that is not valid UTF-8 text cannot be stored.");
}

// The same for the texts inside a record: one bad text held in memory would make every later save fail.
template <class T>
Status check_record_text(const T& record) {
  // Serializes the record and checks the resulting text, so strings at any depth are covered
  // without a list of fields that would have to be kept up to date.
  if (util::is_valid_utf8(json::to_string(record))) return {};
  return fail("Text that is not valid UTF-8 cannot be stored.");
}

// " at line L column C" of the closing bracket of the object or array at `pointer`; empty when that value
// is no object or array. Only called for a document that failed to read, so its second parse is no burden.
std::string position_of(std::string_view text, const std::string& pointer) {
  auto doc = json::parse_document(text, json::ParseOptions{.record_spans = true});
  if (!doc) return {};
  const auto span = doc->spans.find(pointer);
  if (span == doc->spans.end()) return {};
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < span->second.end; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, span->second.end - line_start);
}

// Compared exactly, so "High" is refused. The error text in set_reasoning_effort_override spells
// out the same four words and has to change together with this list.
constexpr std::array<std::string_view, 4> REASONING_EFFORT_LEVELS = {"off", "low", "medium", "high"};

}  // namespace

// ---------------------------------------------------------------------------------------------- document

Result<PersistedState> read_state_document(std::string_view text, std::uint64_t now_ms) {
  // A syntax error comes back from the parser as a value, while a wrong type or a duplicate field
  // is thrown by the readers. Both leave here as a failed Result, so load has one path for every
  // unusable document.
  auto doc = json::parse_document(text);
  if (!doc) return std::move(doc).take_error();
  try {
    const json::Object o(doc->root, json::Location{&*doc, ""}, "struct PersistedState");
    return read_document(o, now_ms);
  } catch (const LocatedReadError& e) {
    // Only an error that carries a pointer can be given a position, for which the text is parsed a
    // second time with spans recorded. Other read errors are passed on with their message alone.
    return fail(e.what() + position_of(text, e.pointer()));
  } catch (const json::ReadError& e) {
    return fail(e.what());
  }
}

// Turns a state into the text that read_state_document accepts. Exceptions from the writer or from
// a record's own serialization become a failed Result, so persist can report them as an ordinary
// save error.
Result<std::string> write_state_document(const PersistedState& s) {
  try {
    json::Writer w(true);
    w.begin_object();
    w.field("disabled_models", s.disabled_models);
    write_set(w, "pinned_models", s.pinned_models);
    w.field("vadud1", s.vadud1);
    w.field("reasoning_effort_overrides", s.reasoning_effort_overrides);
    write_set(w, "mlx_thinking_history_hidden", s.mlx_thinking_history_hidden);
    w.field("mlx_calibration", s.mlx_calibration);
    w.field("llama_calibration", s.llama_calibration);
    w.field("llama_calibration_failures", s.llama_calibration_failures);
    w.field("gateway_key", s.gateway_key);
    w.field("cf_model_status_flags", s.cf_model_status_flags);
    w.field("vision_check_status", s.vision_check_status);
    w.field("guard_settings", s.guard_settings);
    w.field("llama_tuning", s.llama_tuning);
    w.field("mlx_tuning", s.mlx_tuning);
    w.field("llama_tuning_overrides", s.llama_tuning_overrides);
    w.field("mlx_tuning_overrides", s.mlx_tuning_overrides);
    w.field("last_update_check_at_ms", s.last_update_check_at_ms);
    w.field("last_update_result", s.last_update_result);
    w.field("adapter_manifest_last_fetch_at_ms", s.adapter_manifest_last_fetch_at_ms);
    w.field("adapter_manifest_last_fetch_result", s.adapter_manifest_last_fetch_result);
    w.field("invariant_prefix_recurring", s.invariant_prefix_recurring);
    w.field("invariant_prefix_salt", s.invariant_prefix_salt);
    w.field("guard_defaults_version", s.guard_defaults_version);
    w.field("llama_tuning_defaults_version", s.llama_tuning_defaults_version);
    w.end_object();
    // Text that is not UTF-8 would make the file unreadable at the next start: never write it.
    if (!util::is_valid_utf8(w.str())) return fail("the document holds text that is not valid UTF-8");
    return w.take();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// ---------------------------------------------------------------------------------------------- RealDiskWriter

Status RealDiskWriter::write(const std::filesystem::path& path, std::string_view bytes) {
  // Replaces the file in a fixed order: write a temporary file, flush it, rename it over the old
  // one, flush the directory. A crash at any point leaves either the complete old document or the
  // complete new one under the real name. Flushing after the rename instead could leave the real
  // name on an incomplete file.
  const auto dir = state_dir(path);
  if (auto made = util::create_private_directories(dir); !made) {
    return fail("couldn't create state dir: " + made.error());
  }
  // Placed in the same directory because rename is atomic only within one file system. The process
  // id keeps two running processes from writing into the same temporary file.
  const auto tmp = dir / fmt::format(".{}.tmp-{}", state_file_name(path), ::getpid());
  // Truncating lets a retry, or a later process with the same id, reuse a temporary file left by a
  // failed attempt. Mode 0600 gives a newly created file to its owner alone, since the document
  // holds the gateway key.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("couldn't create temp state file: " + os_error(errno));
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail("couldn't write temp state file: " + written.error());
  }
  if (auto flushed = flush_to_disk(fd); !flushed) {
    ::close(fd);
    return fail("couldn't fsync temp state file: " + flushed.error());
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("couldn't atomically replace state file: " + os_error(err));
  }
  // The rename is durable only once the directory entry is on disk too.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is passed over, because the new document is already in place
  // by then. EINVAL and ENOTSUP are accepted as well, as some file systems do not support flushing
  // a directory. Any other error counts as a failed save, and persist then writes the same bytes
  // again.
  if (dir_fd >= 0) {
    const int rc = ::fsync(dir_fd);
    const int err = errno;
    ::close(dir_fd);
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail("couldn't fsync state dir: " + os_error(err));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------- load

namespace {

// Collects what load has to tell. add both prints a line and appends it to the text that becomes
// the startup warning, one message per line; calling print directly leaves the message out of that
// warning. The text stays absent when nothing was added.
struct StartupReport {
  std::function<void(const std::string&)> print;
  std::optional<std::string> text;

  void add(const std::string& line) {
    print(line);
    text = text ? *text + "\n" + line : line;
  }
};

const char* const RESET_TEXT =
    " — falling back to defaults. EVERY previously persisted setting (disabled models, Cloudflare "
    "accounts/caps/blocks, guard settings, etc.) has been reset.";

}  // namespace

// Builds the store in a fixed order: fill in missing options, read the file, correct the settings,
// migrate older defaults, report the marker, construct, save if a migration changed something. It
// returns a usable store even when the file is unreadable; in that case it holds defaults and, if
// the file could not be moved away, refuses to save.
std::shared_ptr<AppState> AppState::load(const std::filesystem::path& path, AppStateOptions options) {
  if (!options.clock) options.clock = system_clock();
  if (!options.print_error) {
    options.print_error = [](const std::string& line) { std::cerr << line << '\n' << std::flush; };
  }
  if (!options.writer) options.writer = std::make_unique<RealDiskWriter>();
  // Holds its own copy of the printing function, so it still works after options has been moved
  // from.
  StartupReport report{options.print_error, std::nullopt};
  std::optional<std::string> refuse_saves;
  bool save_now = false;
  PersistedState state;

  // Reading. Only "not found" starts fresh in silence; a file that exists but cannot be read or parsed is
  // set aside and reported, never overwritten.
  const FileRead file = read_whole_file(path);
  std::optional<std::string> bad_file_text;  // the report's opening, without its ending
  if (file.text) {
    auto read = read_state_document(*file.text, options.clock->now_unix_ms());
    if (read) {
      state = std::move(read).value();
    } else {
      bad_file_text = fmt::format("Zorvane: state file {} exists but failed to parse ({}){}", path.string(),
                                  read.error(), RESET_TEXT);
    }
  } else if (file.error != ENOENT && file.error != ENOTDIR) {
    bad_file_text = fmt::format("Zorvane: state file {} exists but could not be read ({}){}", path.string(),
                                os_error(file.error), RESET_TEXT);
  }
  if (bad_file_text) {
    // The time in the name keeps files set aside at earlier starts from being overwritten by this
    // one.
    const auto aside =
        state_dir(path) / fmt::format("{}.corrupt-{}", state_file_name(path), options.clock->now_unix_ms());
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      report.add(*bad_file_text +
                 fmt::format(" The unreadable file was preserved at {} for manual recovery.", aside.string()));
    } else {
      report.add(*bad_file_text + " The unreadable file could NOT be preserved for recovery (rename failed).");
      // With the bad file still under the real name, the first save would replace it. persist
      // checks this reason before anything else, so changes then last only as long as the process.
      refuse_saves = fmt::format(
          "Refusing to save: the state file {} could not be read and could not be set aside, so saving "
          "would destroy it. Move it away and restart Zorvane.",
          path.string());
    }
  }

  // Defaults need neither of these checks, so they run only for a document that was really read
  // from disk.
  if (file.text && !bad_file_text) {
    // The ceiling follows from the current model catalog, so a value that was accepted when it was
    // stored can be too large now. The lowered value is not saved at once; it reaches the file
    // with the next save.
    const std::uint32_t ceiling = settings::llama_cache_ram_mib_max();
    if (state.llama_tuning.llama_cache_ram_mib > ceiling) {
      report.print(fmt::format(
          "Zorvane: persisted llama_cache_ram_mib ({}) exceeds the current catalog-derived ceiling ({}) — "
          "clamping. This happens when a large catalog entry is removed; every other tuning value is unaffected.",
          state.llama_tuning.llama_cache_ram_mib, ceiling));
      state.llama_tuning.llama_cache_ram_mib = ceiling;
    }
    // Comes before the migrations so that they work on settings that passed validation or were
    // just reset. Invalid guard settings are replaced as a whole, not field by field.
    const auto guard_errors = state.guard_settings.validate();
    if (!guard_errors.empty()) {
      report.add(fmt::format(
          "Zorvane: state file {} has invalid guard settings ({}) — resetting guard settings to defaults. Every "
          "other persisted setting (disabled models, Cloudflare accounts/caps/blocks, etc.) is unaffected.",
          path.string(), fmt::join(guard_errors, "; ")));
      state.guard_settings = settings::GuardSettings{};
    }
  }

  // One-off migrations of older defaults. A fresh document is already at the current defaults.
  if (state.guard_defaults_version == 0) {
    std::vector<std::string> notes;
    auto& g = state.guard_settings;
    if (!g.vadud1_auto_load_enabled) {
      g.vadud1_auto_load_enabled = true;
      notes.emplace_back("the default-model slot now starts on demand instead of refusing");
    }
    if (g.autoload_wait_secs == 45) {
      g.autoload_wait_secs = 180;
      notes.emplace_back("Zorvane waits longer for a model to finish loading before giving up");
    }
    if (g.local_failure_escalation_threshold == 3) {
      g.local_failure_escalation_threshold = 10;
      notes.emplace_back("a model is switched off automatically after more repeated failures than before");
    }
    if (!notes.empty()) {
      report.add(fmt::format("Zorvane updated {} setting(s) to new recommended defaults: {}.", notes.size(),
                             fmt::join(notes, "; ")));
      // Saved right away so that the new values and the version number reach the file together and
      // the notice is not repeated at the next start.
      save_now = true;
    }
  }
  if (state.llama_tuning_defaults_version == 0 && state.llama_tuning.llama_spec_type == "none") {
    state.llama_tuning.llama_spec_type = "ngram-map-k4v";
    report.add(
        "Zorvane updated 1 local-model setting(s) to new recommended defaults: your local GGUF models now use a "
        "faster prompt-lookup drafting technique by default.");
    save_now = true;
  }
  // Must come after the tests above, which would otherwise never match. With version 1 in the
  // file, a user who later sets the wait back to 45 s keeps that value after a restart.
  state.guard_defaults_version = 1;
  state.llama_tuning_defaults_version = 1;

  const auto marker = marker_path(path);
  // Has to run before the save at the end of load, because a successful persist removes the marker
  // and the warning would be lost. Removing it here makes the warning appear once. A marker that
  // is not UTF-8 is not reported.
  if (const FileRead m = read_whole_file(marker); m.text && util::is_valid_utf8(*m.text)) {
    report.add(fmt::format(
        "Zorvane: the previous run's last save attempt failed and never landed on disk ({}) — a change made just "
        "before the app last closed or crashed may not have survived this restart. Check disabled models, "
        "Cloudflare pause/block state, and daily caps against what you expect.",
        *m.text));
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
  }

  // Taken out first, because the constructor receives the writer as a separate argument from the
  // options.
  auto writer = std::move(options.writer);
  auto app = std::make_shared<AppState>(Private{}, path, std::move(report.text), std::move(writer), std::move(state),
                                        std::move(options), std::move(refuse_saves));
  // The result is dropped because load returns a store either way. If this save fails, the file
  // keeps its old version number and the migration runs again at the next start.
  if (save_now) (void)app->persist();
  return app;
}

AppState::AppState(Private, std::filesystem::path path, std::optional<std::string> startup_warning,
                   std::unique_ptr<DiskWriter> writer, PersistedState state, AppStateOptions options,
                   std::optional<std::string> refuse_saves_reason)
    : path_(std::move(path)),
      startup_warning_(std::move(startup_warning)),
      writer_(std::move(writer)),
      options_(std::move(options)),
      refuse_saves_reason_(std::move(refuse_saves_reason)),
      state_(std::move(state)) {}

AppState::~AppState() = default;

// Takes no lock, so it can be called while state_mutex_ is held, as several methods here do.
std::uint64_t AppState::now_ms() const { return options_.clock->now_unix_ms(); }

// ---------------------------------------------------------------------------------------------- persist

Status AppState::persist() {
  // Held for the whole save, sleeps included, so saves run one after another. The copy is taken
  // only after this lock is gained, so a later save never writes an older state than the one
  // before it.
  std::lock_guard persist_guard(persist_mutex_);
  if (refuse_saves_reason_) return fail(*refuse_saves_reason_);
  PersistedState copy;
  {
    // Held just for the copy: readers and changes go on while the document is serialized and
    // written. The order is persist_mutex_ first, then state_mutex_.
    std::lock_guard state_guard(state_mutex_);
    copy = state_;
  }
  auto bytes = write_state_document(copy);
  if (!bytes) return fail("couldn't serialize state: " + bytes.error());

  // Up to three attempts with the same bytes, pausing 20 ms and then 80 ms, so a save that fails
  // for good has slept 100 ms in all. A change made during the pauses is not in these bytes; its
  // own call to persist writes it.
  Status result = writer_->write(path_, *bytes);
  if (!result) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result = writer_->write(path_, *bytes);
  }
  if (!result) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    result = writer_->write(path_, *bytes);
  }
  const auto marker = marker_path(path_);
  if (result) {
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
    return {};
  }
  // The marker is a best effort: if it cannot be opened either, the caller still gets the error of
  // the last attempt.
  if (FILE* f = std::fopen(marker.c_str(), "wb")) {
    const auto text = "last persist() attempt failed after retries: " + result.error();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return result;
}

PersistedState AppState::snapshot() const {
  std::lock_guard guard(state_mutex_);
  return state_;
}

// ---------------------------------------------------------------------------------------------- per-model state

std::string AppState::canonical_model_key(std::string_view key) {
  // An exact catalog id wins over any alias, Claude aliases are tried before Codex aliases, and
  // the llama catalog before the MLX one. A name in neither catalog is returned unchanged, so
  // models outside the catalogs can have state too. It reads no state, so it can be called with or
  // without state_mutex_.
  if (models::llama_catalog::find_spec(key) != nullptr || models::mlx_catalog::find_spec(key) != nullptr)
    return std::string(key);
  if (const auto* s = models::llama_catalog::find_spec_by_claude_alias(key)) return s->id;
  if (const auto* s = models::mlx_catalog::find_spec_by_claude_alias(key)) return s->id;
  if (const auto* s = models::llama_catalog::find_spec_by_codex_alias(key)) return s->id;
  if (const auto* s = models::mlx_catalog::find_spec_by_codex_alias(key)) return s->id;
  return std::string(key);
}

bool AppState::is_disabled(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  return state_.disabled_models.contains(canonical_model_key(model));
}

// Returns a copy, which stays valid after the lock is released and does not follow later changes.
// A model that is not disabled gives no value.
std::optional<DisabledEntry> AppState::disabled_entry(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  auto it = state_.disabled_models.find(canonical_model_key(model));
  if (it == state_.disabled_models.end()) return std::nullopt;
  return it->second;
}

// Replaces any earlier entry for the model, so the disabling time starts from now and the
// probation count from 0. Compare redisable_after_failed_probation_probe, which carries both over.
Status AppState::disable_model_with_llama_context_override(std::string_view model, DisableReason reason,
                                                           std::optional<std::uint64_t> llama_context_override) {
  if (auto bad = check_model_key(model); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.disabled_models[canonical_model_key(model)] =
        DisabledEntry{reason, now_ms(), 0, std::nullopt, llama_context_override};
  }
  return persist();
}

// Needs no check of the name, because erasing cannot bring bad text into the document. Enabling a
// model that is not disabled changes nothing but still saves.
Status AppState::enable_model(std::string_view model) {
  {
    std::lock_guard guard(state_mutex_);
    state_.disabled_models.erase(canonical_model_key(model));
  }
  return persist();
}

Result<std::uint32_t> AppState::record_probation_attempt(std::string_view model) {
  std::uint32_t attempts = 0;
  {
    std::lock_guard guard(state_mutex_);
    auto it = state_.disabled_models.find(canonical_model_key(model));
    // Only models switched off automatically are on probation. For a model that is enabled or was
    // disabled for another reason the answer is 0, with nothing changed or saved.
    if (it == state_.disabled_models.end() || it->second.reason != DisableReason::auto_failure_escalation) return 0u;
    auto& entry = it->second;
    // Stops at the largest value instead of wrapping to 0, which would look like a model that was
    // never tried.
    if (entry.probation_attempts < UINT32_MAX) ++entry.probation_attempts;
    entry.last_probation_attempt_ms = now_ms();
    attempts = entry.probation_attempts;
  }
  // On a failed save the caller gets the error instead of the count, though the raised count
  // remains in memory.
  if (auto saved = persist(); !saved) return std::move(saved).take_error();
  return attempts;
}

// Puts back an entry whose history the caller kept: with 2 earlier attempts it is stored again
// with the original disabling time, a count of 2 and the current time as the last attempt. Going
// through the ordinary disable method would reset that history. A context override is not carried
// over.
Status AppState::redisable_after_failed_probation_probe(std::string_view model, std::uint64_t disabled_at_ms,
                                                        std::uint32_t probation_attempts) {
  if (auto bad = check_model_key(model); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.disabled_models[canonical_model_key(model)] = DisabledEntry{
        DisableReason::auto_failure_escalation, disabled_at_ms, probation_attempts, now_ms(), std::nullopt};
  }
  return persist();
}

Result<bool> AppState::auto_recover_if_failure_escalated(std::string_view model) {
  // Reads state_ without locking, so each call has to be made with state_mutex_ held.
  const auto is_automatic = [this](std::string_view m) {
    auto it = state_.disabled_models.find(canonical_model_key(m));
    return it != state_.disabled_models.end() && it->second.reason == DisableReason::auto_failure_escalation;
  };
  {
    std::lock_guard guard(state_mutex_);
    if (!is_automatic(model)) return false;
  }
  {
    // Looked at again: the user may have enabled or re-disabled the model in between.
    std::lock_guard guard(state_mutex_);
    if (!is_automatic(model)) return false;
    state_.disabled_models.erase(canonical_model_key(model));
  }
  // True means the entry was removed and the removal is on disk; false means there was nothing to
  // recover, and no save was made.
  if (auto saved = persist(); !saved) return std::move(saved).take_error();
  return true;
}

bool AppState::is_pinned(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  return state_.pinned_models.contains(canonical_model_key(model));
}

// Pinning twice leaves one entry, since the pins are a set under the canonical name; the document
// is saved either way.
Status AppState::pin_model(std::string_view model) {
  if (auto bad = check_model_key(model); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.pinned_models.insert(canonical_model_key(model));
  }
  return persist();
}

Status AppState::unpin_model(std::string_view model) {
  {
    std::lock_guard guard(state_mutex_);
    state_.pinned_models.erase(canonical_model_key(model));
  }
  return persist();
}

std::optional<std::string> AppState::reasoning_effort_override(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  auto it = state_.reasoning_effort_overrides.find(canonical_model_key(model));
  if (it == state_.reasoning_effort_overrides.end()) return std::nullopt;
  return it->second;
}

// No level removes the override, while "off" is itself stored as one, so the two are different
// requests. The level and the name are both checked before the lock, so a refused call leaves the
// state untouched.
Status AppState::set_reasoning_effort_override(std::string_view model, std::optional<std::string_view> level) {
  if (level && std::find(REASONING_EFFORT_LEVELS.begin(), REASONING_EFFORT_LEVELS.end(), *level) ==
                   REASONING_EFFORT_LEVELS.end()) {
    return fail(fmt::format(R"(invalid reasoning effort level {} — must be one of ["off", "low", "medium", "high"])",
                            util::debug_str(*level)));
  }
  if (auto bad = check_model_key(model); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    const auto key = canonical_model_key(model);
    if (level) {
      state_.reasoning_effort_overrides[key] = std::string(*level);
    } else {
      state_.reasoning_effort_overrides.erase(key);
    }
  }
  return persist();
}

bool AppState::mlx_preserve_thinking_in_history(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  // The set lists the exceptions, so a model never mentioned keeps its thinking in the history.
  // The id is used exactly as given, without resolving aliases, so the setter and this reader must
  // be passed the same spelling.
  return !state_.mlx_thinking_history_hidden.contains(std::string(model_id));
}

Status AppState::set_mlx_preserve_thinking_in_history(std::string_view model_id, bool preserve) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    if (preserve) {
      state_.mlx_thinking_history_hidden.erase(std::string(model_id));
    } else {
      state_.mlx_thinking_history_hidden.insert(std::string(model_id));
    }
  }
  return persist();
}

namespace {
// Call with state_mutex_ held. It returns a copy rather than a pointer because the entry may be
// changed or erased as soon as the caller lets go of the lock.
template <class Map>
std::optional<typename Map::mapped_type> find_copy(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<LlamaCalibrationRecord> AppState::get_llama_calibration(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.llama_calibration, model_id);
}

Status AppState::set_llama_calibration(std::string_view model_id, LlamaCalibrationRecord record) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  if (auto bad = check_record_text(record); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // A new calibration and the removal of the model's recorded failure happen under one lock, so
    // no reader or save sees both. The opposite does not hold: recording a failure leaves an
    // earlier calibration in place.
    state_.llama_calibration[std::string(model_id)] = std::move(record);
    state_.llama_calibration_failures.erase(std::string(model_id));
  }
  return persist();
}

std::optional<LlamaCalibrationFailure> AppState::get_llama_calibration_failure(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.llama_calibration_failures, model_id);
}

Status AppState::set_llama_calibration_failure(std::string_view model_id, LlamaCalibrationFailure failure) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  if (auto bad = check_record_text(failure); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.llama_calibration_failures[std::string(model_id)] = std::move(failure);
  }
  return persist();
}

std::optional<MlxCalibrationRecord> AppState::get_mlx_calibration(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.mlx_calibration, model_id);
}

Status AppState::set_mlx_calibration(std::string_view model_id, MlxCalibrationRecord record) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  if (auto bad = check_record_text(record); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.mlx_calibration[std::string(model_id)] = std::move(record);
  }
  return persist();
}

std::optional<CredentialCheckResult> AppState::vision_check_status(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  // Stored under the canonical name, unlike the calibrations above, so a check made through an
  // alias is found through the catalog id as well.
  return find_copy(state_.vision_check_status, canonical_model_key(model));
}

Status AppState::set_vision_check_status(std::string_view model, CredentialCheckResult result) {
  if (auto bad = check_model_key(model); !bad) return bad;
  if (auto bad = check_record_text(result); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.vision_check_status[canonical_model_key(model)] = std::move(result);
  }
  return persist();
}

Status AppState::clear_vision_check_status(std::string_view model) {
  {
    std::lock_guard guard(state_mutex_);
    state_.vision_check_status.erase(canonical_model_key(model));
  }
  return persist();
}

std::optional<ModelStatusFlag> AppState::model_status_flag(std::string_view model, ModelStatusFlagKind kind) const {
  std::lock_guard guard(state_mutex_);
  auto it = state_.cf_model_status_flags.find(canonical_model_key(model));
  if (it == state_.cf_model_status_flags.end()) return std::nullopt;
  // mark_model_status_flag keeps at most one flag of a kind per model, so the first match is the
  // one it stored last.
  for (const auto& flag : it->second) {
    if (flag.kind == kind) return flag;
  }
  return std::nullopt;
}

Status AppState::mark_model_status_flag(std::string_view model, ModelStatusFlag flag) {
  if (auto bad = check_model_key(model); !bad) return bad;
  if (auto bad = check_record_text(flag); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    auto& flags = state_.cf_model_status_flags[canonical_model_key(model)];
    // Removes the older flag of the same kind before adding the new one. This has to come before
    // the move below, because the comparison still reads flag.kind.
    std::erase_if(flags, [&](const ModelStatusFlag& f) { return f.kind == flag.kind; });
    flags.push_back(std::move(flag));
  }
  return persist();
}

Status AppState::clear_model_status_flag(std::string_view model, ModelStatusFlagKind kind) {
  {
    std::lock_guard guard(state_mutex_);
    auto it = state_.cf_model_status_flags.find(canonical_model_key(model));
    if (it != state_.cf_model_status_flags.end()) {
      std::erase_if(it->second, [&](const ModelStatusFlag& f) { return f.kind == kind; });
    }
  }
  return persist();
}

// Lists keys as they are stored, grouped by kind of state. A model with several kinds appears once
// for each, so one that is both disabled and pinned gives two entries. All five groups are read
// under one lock and so belong to the same moment.
std::vector<PerModelStateKey> AppState::per_model_state_keys() const {
  std::lock_guard guard(state_mutex_);
  std::vector<PerModelStateKey> out;
  for (const auto& [key, entry] : state_.disabled_models) out.push_back({"disabled", key});
  for (const auto& key : state_.pinned_models) out.push_back({"pinned", key});
  for (const auto& [key, level] : state_.reasoning_effort_overrides) out.push_back({"reasoning-effort", key});
  for (const auto& [key, result] : state_.vision_check_status) out.push_back({"vision-check", key});
  for (const auto& [key, flags] : state_.cf_model_status_flags) out.push_back({"status-flag", key});
  return out;
}

namespace {
// Moves every entry stored under a non-canonical key; an entry already under the canonical key wins.
template <class Map>
std::size_t rekey_map(Map& map) {
  // The keys are gathered first, because changing the map while walking it would invalidate the
  // iterator.
  std::vector<std::string> stale;
  for (const auto& [key, value] : map) {
    if (AppState::canonical_model_key(key) != key) stale.push_back(key);
  }
  for (const auto& old_key : stale) {
    // extract takes the entry out whole, which allows its key to be changed without copying the
    // value. If the canonical key is taken, the node is not put back and its value is destroyed
    // with it. When two aliases lead to the same free id, the first in map order gets it.
    auto node = map.extract(old_key);
    auto canonical = AppState::canonical_model_key(old_key);
    if (!map.contains(canonical)) {
      node.key() = std::move(canonical);
      map.insert(std::move(node));
    }
  }
  return stale.size();
}
}  // namespace

Result<std::size_t> AppState::migrate_per_model_state_to_catalog_ids() {
  std::size_t moved = 0;
  {
    // One lock covers all five collections, so no reader finds some of them converted and others
    // not. Calibrations and tuning overrides are left alone, as they are stored by the id given
    // and not by canonical name.
    std::lock_guard guard(state_mutex_);
    moved += rekey_map(state_.disabled_models);
    moved += rekey_map(state_.reasoning_effort_overrides);
    moved += rekey_map(state_.vision_check_status);
    moved += rekey_map(state_.cf_model_status_flags);
    std::vector<std::string> stale;
    for (const auto& key : state_.pinned_models) {
      if (canonical_model_key(key) != key) stale.push_back(key);
    }
    // A set has no values to carry along, so erasing the old name and inserting the canonical one
    // is enough; inserting a name that is already pinned has no effect.
    for (const auto& old_key : stale) {
      state_.pinned_models.erase(old_key);
      if (state_.pinned_models.insert(canonical_model_key(old_key)).second) ++moved;
    }
  }
  // With nothing moved the document is not written again.
  if (moved == 0) return std::size_t{0};
  if (auto saved = persist(); !saved) return std::move(saved).take_error();
  return moved;
}

// ---------------------------------------------------------------------------------------------- system-wide records

WithSave<std::string> AppState::get_gateway_key() {
  std::string key;
  {
    std::lock_guard guard(state_mutex_);
    // An empty stored key counts as no key. Looking and creating happen under one lock, so two
    // callers arriving together get the same new key instead of each making one. An existing key
    // is returned without a save.
    if (state_.gateway_key && !state_.gateway_key->empty()) return {*state_.gateway_key, {}};
    key = new_gateway_key();
    state_.gateway_key = key;
  }
  return {key, persist()};
}

WithSave<std::string> AppState::rotate_gateway_key() {
  const std::string key = new_gateway_key();
  {
    std::lock_guard guard(state_mutex_);
    state_.gateway_key = key;
  }
  // The new key is returned together with the save's result, since it already applies in memory
  // even when the save failed; after a restart the file's older key would then be back.
  return {key, persist()};
}

Vadud1State AppState::get_vadud1_state() const {
  std::lock_guard guard(state_mutex_);
  return state_.vadud1;
}

Status AppState::set_vadud1_state(Vadud1State state) {
  if (auto bad = check_record_text(state); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.vadud1 = std::move(state);
  }
  return persist();
}

std::optional<PersistedUpdateResult> AppState::get_last_update_result() const {
  std::lock_guard guard(state_mutex_);
  return state_.last_update_result;
}

// Passing no result clears the stored one. The time of the check is a separate member and is not
// touched here.
Status AppState::set_last_update_result(std::optional<PersistedUpdateResult> result) {
  if (auto bad = check_record_text(result); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.last_update_result = std::move(result);
  }
  return persist();
}

std::optional<std::uint64_t> AppState::get_last_update_check_at_ms() const {
  std::lock_guard guard(state_mutex_);
  return state_.last_update_check_at_ms;
}

Status AppState::set_last_update_check_at_ms(std::uint64_t at_ms) {
  {
    std::lock_guard guard(state_mutex_);
    state_.last_update_check_at_ms = at_ms;
  }
  return persist();
}

std::optional<std::uint64_t> AppState::get_adapter_manifest_last_fetch_at_ms() const {
  std::lock_guard guard(state_mutex_);
  return state_.adapter_manifest_last_fetch_at_ms;
}

std::optional<PersistedAdapterManifestFetchResult> AppState::get_adapter_manifest_last_fetch_result() const {
  std::lock_guard guard(state_mutex_);
  return state_.adapter_manifest_last_fetch_result;
}

Status AppState::set_adapter_manifest_last_fetch_result(PersistedAdapterManifestFetchResult result) {
  if (auto bad = check_record_text(result); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // The time is copied out before the result is moved from. Both are set under one lock, so the
    // separate time always agrees with the one inside the result.
    state_.adapter_manifest_last_fetch_at_ms = result.checked_at_ms;
    state_.adapter_manifest_last_fetch_result = std::move(result);
  }
  return persist();
}

Status AppState::note_invariant_prefix_recurring(std::string_view engine, std::string_view model_id,
                                                 std::uint64_t fingerprint) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  if (auto bad = check_model_key(engine); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    const std::uint64_t now = now_ms();
    auto& map = state_.invariant_prefix_recurring;
    // Entries past the age limit go first, so they do not take up places when the map is trimmed
    // below.
    std::erase_if(map,
                  [&](const auto& item) { return age_ms(now, item.second.last_seen_unix_ms) > PREFIX_MAX_AGE_MS; });
    const auto hex = hex_u64(fingerprint);
    // The key is built from all three parts, so seeing the same prefix again for the same engine
    // and model overwrites its entry and renews the time instead of adding another.
    map[fmt::format("{}:{}:{}", engine, model_id, hex)] =
        PersistedInvariantPrefixEntry{std::string(engine), std::string(model_id), hex, now, PREFIX_KEY_SCHEME};
    // With 20 entries still current and one new, the map holds 21 and the one seen longest ago is
    // dropped. A loop, because a map read from the file may hold more than one too many.
    while (map.size() > PREFIX_MAX_ENTRIES) {
      auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen_unix_ms < b.second.last_seen_unix_ms;
      });
      map.erase(oldest);
    }
  }
  return persist();
}

std::vector<RecurringPrefix> AppState::recurring_invariant_prefixes() const {
  std::lock_guard guard(state_mutex_);
  const std::uint64_t now = now_ms();
  std::vector<RecurringPrefix> out;
  for (const auto& [key, entry] : state_.invariant_prefix_recurring) {
    // Entries that are too old or of an earlier scheme are skipped, not removed, as this method
    // only reads. One whose stored hexadecimal text does not parse is left out in the same way.
    if (entry.key_scheme < PREFIX_KEY_SCHEME || age_ms(now, entry.last_seen_unix_ms) > PREFIX_MAX_AGE_MS) continue;
    if (auto fingerprint = parse_fingerprint_hex(entry.fingerprint_hex)) {
      out.push_back(RecurringPrefix{entry.engine, entry.model_id, *fingerprint});
    }
  }
  return out;
}

WithSave<std::uint64_t> AppState::invariant_prefix_salt() {
  {
    std::lock_guard guard(state_mutex_);
    if (state_.invariant_prefix_salt) return {*state_.invariant_prefix_salt, {}};
  }
  const std::uint64_t drawn = util::random_u64();
  {
    std::lock_guard guard(state_mutex_);
    // The number was drawn without the lock, so another caller may have stored one meanwhile. The
    // stored one wins and the drawn one is discarded, so every caller works with the same salt.
    if (state_.invariant_prefix_salt) return {*state_.invariant_prefix_salt, {}};
    state_.invariant_prefix_salt = drawn;
  }
  return {drawn, persist()};
}

// ---------------------------------------------------------------------------------------------- settings

settings::GuardSettings AppState::get_guard_settings() const {
  std::lock_guard guard(state_mutex_);
  return state_.guard_settings;
}

SettingsUpdate<settings::GuardSettings> AppState::set_guard_settings(const settings::GuardSettingsPatch& patch) {
  settings::GuardSettings updated;
  {
    std::lock_guard guard(state_mutex_);
    // Merged with the current settings under the same lock that stores the result, so two patches
    // made at once both take effect. A patch that fails validation returns its messages, without
    // settings, and neither changes nor saves anything.
    auto merged = settings::merge_and_validate_guard_settings_patch(state_.guard_settings, patch);
    if (!merged) return {std::nullopt, merged.messages(), {}};
    updated = std::move(merged).value();
    state_.guard_settings = updated;
  }
  return {std::move(updated), {}, persist()};
}

WithSave<settings::GuardSettings> AppState::reset_guard_settings() {
  {
    std::lock_guard guard(state_mutex_);
    state_.guard_settings = settings::GuardSettings{};
  }
  // Returns the defaults themselves rather than reading the state again, which another caller may
  // have changed by now.
  return {settings::GuardSettings{}, persist()};
}

settings::LlamaTuning AppState::get_llama_tuning() const {
  std::lock_guard guard(state_mutex_);
  return state_.llama_tuning;
}

SettingsUpdate<settings::LlamaTuning> AppState::set_llama_tuning(const settings::LlamaTuningPatch& patch) {
  settings::LlamaTuning updated;
  {
    std::lock_guard guard(state_mutex_);
    auto merged = merge_and_validate_llama_tuning_patch(state_.llama_tuning, patch);
    // A refused patch leaves by this return with the tuning as it was and without a save.
    if (!merged) return {std::nullopt, merged.messages(), {}};
    updated = std::move(merged).value();
    state_.llama_tuning = updated;
  }
  return {std::move(updated), {}, persist()};
}

WithSave<settings::LlamaTuning> AppState::reset_llama_tuning() {
  {
    std::lock_guard guard(state_mutex_);
    state_.llama_tuning = settings::LlamaTuning{};
  }
  return {settings::LlamaTuning{}, persist()};
}

std::optional<settings::LlamaTuningPatch> AppState::get_llama_tuning_override(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.llama_tuning_overrides, model_id);
}

SettingsUpdate<settings::LlamaTuning> AppState::set_llama_tuning_override(std::string_view model_id,
                                                                          const settings::LlamaTuning& base,
                                                                          const settings::LlamaTuningPatch& patch) {
  if (auto bad = check_model_key(model_id); !bad) return {std::nullopt, {bad.error()}, {}};
  // Needs no lock, because it works only on the caller's base and patch. The merge checks that the
  // patch gives valid settings on top of that base.
  auto merged = settings::merge_and_validate_llama_tuning_patch(base, patch);
  if (!merged) return {std::nullopt, merged.messages(), {}};
  {
    std::lock_guard guard(state_mutex_);
    // The patch is stored, not the merged settings, so only the values it sets are tied to this
    // model. It replaces an earlier override as a whole; the two patches are not combined.
    state_.llama_tuning_overrides[std::string(model_id)] = patch;
  }
  return {std::move(merged).value(), {}, persist()};
}

WithSave<bool> AppState::clear_llama_tuning_override(std::string_view model_id) {
  {
    std::lock_guard guard(state_mutex_);
    // erase returns how many entries it removed. With none there is nothing to save, and the
    // caller learns from false that no override existed.
    if (state_.llama_tuning_overrides.erase(std::string(model_id)) == 0) return {false, {}};
  }
  return {true, persist()};
}

settings::MlxTuning AppState::get_mlx_tuning() const {
  std::lock_guard guard(state_mutex_);
  return state_.mlx_tuning;
}

SettingsUpdate<settings::MlxTuning> AppState::set_mlx_tuning(const settings::MlxTuningPatch& patch) {
  settings::MlxTuning updated;
  {
    std::lock_guard guard(state_mutex_);
    // Works like set_llama_tuning: merging, validating and storing share one lock, so the settings
    // checked are the ones replaced.
    auto merged = settings::merge_and_validate_mlx_tuning_patch(state_.mlx_tuning, patch);
    if (!merged) return {std::nullopt, merged.messages(), {}};
    updated = std::move(merged).value();
    state_.mlx_tuning = updated;
  }
  return {std::move(updated), {}, persist()};
}

WithSave<settings::MlxTuning> AppState::reset_mlx_tuning() {
  {
    std::lock_guard guard(state_mutex_);
    state_.mlx_tuning = settings::MlxTuning{};
  }
  return {settings::MlxTuning{}, persist()};
}

std::optional<settings::MlxTuningPatch> AppState::get_mlx_tuning_override(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.mlx_tuning_overrides, model_id);
}

SettingsUpdate<settings::MlxTuning> AppState::set_mlx_tuning_override(std::string_view model_id,
                                                                      const settings::MlxTuning& base,
                                                                      const settings::MlxTuningPatch& patch) {
  if (auto bad = check_model_key(model_id); !bad) return {std::nullopt, {bad.error()}, {}};
  // As with the llama override, the merged settings serve to validate the patch and to tell the
  // caller the outcome, while only the patch is kept.
  auto merged = settings::merge_and_validate_mlx_tuning_patch(base, patch);
  if (!merged) return {std::nullopt, merged.messages(), {}};
  {
    std::lock_guard guard(state_mutex_);
    state_.mlx_tuning_overrides[std::string(model_id)] = patch;
  }
  return {std::move(merged).value(), {}, persist()};
}

WithSave<bool> AppState::clear_mlx_tuning_override(std::string_view model_id) {
  {
    std::lock_guard guard(state_mutex_);
    // Without an override for this id, the call returns false and the file is not written.
    if (state_.mlx_tuning_overrides.erase(std::string(model_id)) == 0) return {false, {}};
  }
  return {true, persist()};
}

}  // namespace zv::state
