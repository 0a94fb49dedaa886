/*
 * Asks the update service whether a newer release exists and downloads the package of an offered
 * one. Building a client validates the settings and fixes the endpoint, so a check has just the
 * request, the reply and the version comparison left to fail on. An offer leaves as an
 * UpdateHandle that carries the URL, signature, key and stall limit, and the download needs no
 * client any more. The package comes back unverified: checking the signature is up to the caller.
 */
#include "update/update_client.hpp"

#include <fmt/format.h>

#include "outbound/outbound_http.hpp"
#include "platform/tool_text.hpp"
#include "update/minisign.hpp"
#include "update/update_manifest.hpp"

namespace zv::update {

namespace {

constexpr std::size_t kManifestBodyCap = 2'097'152;

std::string percent_encoded(std::string_view text) {
  std::string out;
  // Read as unsigned so that a byte above 127 gives two hex digits and not a negative number. A
  // version "1.2.3+7" becomes "1.2.3%2B7".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains `from` is not expanded
  // again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string check_endpoint_url(std::string_view service_url, std::string_view os, std::string_view arch,
                               std::string_view current_version) {
  std::string url = std::string(service_url) + std::string(kCheckEndpointPath);
  // Encoding turns braces into %7B and %7D, so a value filled in here cannot form a placeholder
  // for the next two calls.
  replace_all(url, "{{target}}", percent_encoded(os));
  replace_all(url, "{{arch}}", percent_encoded(arch));
  replace_all(url, "{{current_version}}", percent_encoded(current_version));
  return url;
}

Result<UpdateClient> UpdateClient::build(const UpdaterSettings& settings, std::string_view current_version) {
  if (settings.service_url.empty()) return fail("no update-service address is configured");
  if (Status key = check_minisign_public_key(settings.public_key); !key) return std::move(key).take_error();
  auto current = parse_semver(current_version);
  if (!current) return fail(fmt::format("the running version is refused: {}", current.error()));
  UpdateClient client;
  client.settings_ = settings;
  client.current_ = std::move(current).value();
  client.endpoint_ = check_endpoint_url(settings.service_url, settings.os, settings.arch, current_version);
  client.user_agent_ = fmt::format("Zorvane-updater/{}", current_version);
  return client;
}

Result<std::optional<UpdateHandle>> UpdateClient::check() const {
  outbound::HttpRequest request;
  request.url = endpoint_;
  request.headers = {{"Accept", "application/json"}};
  request.user_agent = user_agent_;
  request.timeout = settings_.check_timeout;
  auto reply = outbound::fetch(request, kManifestBodyCap);
  if (!reply) return std::move(reply).take_error();
  const unsigned status = reply->head.status;
  // 204 lies within the 2xx range but has no body, so it must be answered before the manifest is
  // read.
  if (status == 204) return std::optional<UpdateHandle>();
  if (status < 200 || status > 299) {
    return fail(fmt::format("the update service answered {}", reply->head.status_text()));
  }
  auto offer = read_update_manifest(reply->body, settings_.os, settings_.arch);
  if (!offer) return std::move(offer).take_error();
  // Build metadata does not count here: an offered 1.2.3+build.7 is no update for a running 1.2.3,
  // and an older offer is never a downgrade.
  if (offer->version <= current_) return std::optional<UpdateHandle>();
  UpdateHandle handle;
  handle.version = offer->version.to_string();
  handle.notes = std::move(offer->notes);
  handle.download_url = std::move(offer->url);
  handle.signature = std::move(offer->signature);
  handle.public_key = settings_.public_key;
  handle.user_agent = user_agent_;
  handle.download_stall = settings_.download_stall;
  return std::optional<UpdateHandle>(std::move(handle));
}

Result<std::string> download_package(const UpdateHandle& handle, const DownloadProgress& progress) {
  outbound::HttpRequest request;
  request.url = handle.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.user_agent = handle.user_agent;
  // The limit set here is on silence, not on total time, so a large package over a slow line can
  // finish as long as bytes keep arriving.
  request.stall = handle.download_stall;
  std::string package;
  outbound::ReplyHandler handler;
  handler.on_head = [&progress](const outbound::HttpReplyHead& head) -> Status {
    if (head.status < 200 || head.status > 299) {
      return fail(fmt::format("`Download request failed with status: {}`", head.status_text()));
    }
    const std::string* length = head.header("content-length");
    // A missing header is reported as an unknown total, and the download goes on without one.
    if (progress.on_total) progress.on_total(length ? platform::parse_u64(*length) : std::nullopt);
    return {};
  };
  handler.on_body = [&package, &progress](std::string_view piece) -> Status {
    package.append(piece);
    if (progress.on_piece) progress.on_piece(piece.size());
    return {};
  };
  auto head = outbound::send(request, handler);
  if (!head) return std::move(head).take_error();
  return package;
}

}  // namespace zv::update
