#pragma once
// Which processes are engines this application started. Every engine child gets a key of its own launch in its
// environment (never on its command line): the engine answers only to it, and its fixed prefix marks the process
// as ours. A later run that finds such a process still listening on an engine port (the gateway crashed or was
// killed) recognises it by that marker, by the application-data directory on its command line and by its owner,
// and stops it instead of leaving it holding the port and its model's memory.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engine {

inline constexpr std::string_view kEngineKeyPrefix = "zv-engine-";

// A fresh engine key: the prefix and 64 hexadecimal digits from the secure random source.
std::string new_engine_key();

// The engine key some variable of the environment holds, if any.
std::optional<std::string> engine_key_in(const std::vector<std::string>& environment);

struct ProcessIdentity {
  std::string command_line;
  std::optional<uid_t> uid;
  std::optional<std::string> engine_key;  // what it answers to: a later run may still ask it what it serves
};

// None when the process is gone or its command line cannot be read.
std::optional<ProcessIdentity> read_process_identity(pid_t pid);

// An earlier run's engine: it runs as this user, carries an engine key, and its command line names the
// application's MLX launcher, or names the application-data directory together with the llama.cpp server or the
// DFlash server ("dflash" and "serve").
bool is_own_engine_process(const ProcessIdentity& process, const std::filesystem::path& data_dir, uid_t our_uid);

}  // namespace zv::engine
