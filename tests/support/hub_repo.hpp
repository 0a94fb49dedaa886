#pragma once
// A model repository on the loopback hub as the hub client reads it: the listing with each file's digest and size,
// and the files themselves.

#include <cstdint>
#include <map>
#include <string>

#include "json/json.hpp"
#include "llama_provision/sha256.hpp"
#include "support/stand_in_hub.hpp"

namespace zv::testing {

// The bytes of all files together.
inline std::uint64_t publish_hub_repo(StandInHub& hub, const std::string& repo,
                                      const std::map<std::string, std::string>& files) {
  json::Value siblings = json::Value::array();
  std::uint64_t total = 0;
  for (const auto& [name, bytes] : files) {
    hub.put_file("/" + repo + "/resolve/main/" + name, bytes);
    llama_provision::Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    siblings.push_back({{"rfilename", name}, {"lfs", {{"sha256", sha.hex()}, {"size", bytes.size()}}}});
    total += bytes.size();
  }
  hub.put_file("/api/models/" + repo + "/revision/main", json::dump(json::Value{{"siblings", siblings}}), "");
  return total;
}

}  // namespace zv::testing
