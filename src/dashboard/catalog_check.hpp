#pragma once
// The catalog check: fetches the update service's catalog document when the user asks, applies its entries to
// the catalog index, logs one line per entry, saves the outcome in the state file and answers it; and the
// status route answering the saved outcome.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "state/state_records.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::dashboard {

// The update service's address when none is given: without one, catalog updates aren't part of the build and a
// check answers that (501) rather than asking a host nobody chose. The shipped program passes its build setting;
// tests give a loopback stand-in.
inline constexpr std::string_view kDefaultUpdateServiceUrl = "";
inline constexpr std::string_view kCatalogUpdatesUnavailable = "Catalog updates aren't available in this build.";
inline constexpr std::string_view kCatalogDocumentPath = "/adapter-manifest/latest.json";
inline constexpr std::size_t kCatalogBodyCap = 2'097'152;
inline constexpr std::size_t kCatalogEntryCap = 200;
inline constexpr std::chrono::seconds kCatalogFetchLimit{10};

// What one GET of the document gave: no response (with the client's error), or a status and the body read
// under the cap (with the read error when the body could not be read whole).
struct CatalogFetch {
  std::optional<std::string> unreachable;
  unsigned status = 0;
  std::string status_line_reason;  // the reason phrase of the status line
  std::string body;
  std::optional<std::string> body_error;
};

// One GET with libcurl (TLS verified, no redirects, the time limit over the whole exchange). Blocking.
CatalogFetch fetch_catalog_document(const std::string& url, std::size_t body_cap = kCatalogBodyCap,
                                    std::chrono::milliseconds limit = kCatalogFetchLimit);

class CatalogCheck;

// Registers both routes; the check runs against `update_service_url` + the document path.
void register_catalog_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                             std::string update_service_url);

}  // namespace zv::dashboard
