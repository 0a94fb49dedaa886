#pragma once
// Helpers shared by the settings tests.
#include <gtest/gtest.h>

#include <string_view>

#include "json/json.hpp"

namespace zv::settings_test {

// A patch read from its JSON text; a text the reader refuses fails the test and gives an empty patch.
template <class Patch>
Patch patch_of(std::string_view text) {
  auto patch = json::read<Patch>(text);
  EXPECT_TRUE(patch.ok()) << text << ": " << (patch.ok() ? "" : patch.error());
  return patch.ok() ? *patch : Patch{};
}

}  // namespace zv::settings_test
