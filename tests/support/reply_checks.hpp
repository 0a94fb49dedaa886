#pragma once
// Checks on the replies of several requests that met one fate.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace zv::testing {

// The requests that waited for one start were all served (200), or all refused (503) with `refusal` in their body.
// True when they were served.
inline bool all_served_or_all_refused(const std::vector<Reply>& replies, const std::string& refusal) {
  const bool served = !replies.empty() && replies.front().status == 200u;
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, served ? 200u : 503u) << reply.body;
    if (!served) {
      EXPECT_NE(reply.body.find(refusal), std::string::npos) << reply.body;
    }
  }
  return served;
}

}  // namespace zv::testing
