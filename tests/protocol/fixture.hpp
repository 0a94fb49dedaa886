#pragma once
// The bytes of one file under tests/fixtures/messages.

#include <fstream>
#include <sstream>
#include <string>

namespace zv {

inline std::string fixture(const std::string& name) {
  std::string path = ZV_FIXTURES_DIR;
  path.append("/messages/").append(name);
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zv
