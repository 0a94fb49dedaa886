#pragma once
// POST "/api/feedback": checks a report, attaches the redacted Live Log snapshot when asked, and forwards it to
// the feedback service's "/report". The gateway keeps nothing of a report and never retries it.

#include <chrono>
#include <string>

#include "context/gateway_config.hpp"

namespace zv::feedback {

struct FeedbackSettings {
  std::string service_url;                    // scheme and host of the feedback service; empty: none is configured
  std::chrono::milliseconds timeout{10'000};  // the whole exchange with the service

  // The address this program was built with (README: ZV_FEEDBACK_SERVICE_URL).
  static FeedbackSettings shipped();
};

context::RouteRegistrar feedback_routes(FeedbackSettings settings = FeedbackSettings::shipped());

}  // namespace zv::feedback
