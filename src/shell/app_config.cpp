#include "shell/app_config.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "gateway/gateway.hpp"
#include "util/text.hpp"

namespace zv::shell {

namespace {

bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
         (text.size() == 1 || text.front() != '0');
}

// "major.minor.patch", each a number without leading zeros, then an optional "-pre-release" and "+build" of
// letters, digits, dots and hyphens.
bool is_version(std::string_view text) {
  const auto suffix = text.find_first_of("-+");
  const std::string_view extra = suffix == std::string_view::npos ? std::string_view{} : text.substr(suffix);
  std::string_view core = text.substr(0, suffix);
  for (int part = 0; part < 3; ++part) {
    const auto dot = core.find('.');
    const bool last = part == 2;
    if (last != (dot == std::string_view::npos) || !is_number(core.substr(0, dot))) return false;
    core = last ? std::string_view{} : core.substr(dot + 1);
  }
  if (extra.empty()) return true;
  return extra.size() > 1 &&
         extra.substr(1).find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-+") ==
             std::string_view::npos;
}

bool is_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") && parsed->has_authority() &&
         !parsed->host().empty();
}

}  // namespace

std::string dashboard_url(std::string_view address) { return fmt::format("http://{}/", address); }

Result<AppConfig> build_app_config(const AppSettings& settings) {
  if (!is_version(settings.version)) {
    return fail(fmt::format("the version {} is not a semantic version", util::debug_str(settings.version)));
  }
  if (!is_web_url(settings.window_url)) {
    return fail(fmt::format("the window URL {} is not a web address", util::debug_str(settings.window_url)));
  }
  AppConfig config{.product_name = std::string(kProductName),
                   .version = settings.version,
                   .identifier = std::string(context::kAppIdentifier)};
  config.window.url = settings.window_url;
  if (!settings.update_service_url.empty()) {
    if (!is_web_url(settings.update_service_url)) {
      return fail(fmt::format("the update service address {} is not a web address",
                              util::debug_str(settings.update_service_url)));
    }
    std::string_view base = settings.update_service_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    config.updater.endpoints.push_back(fmt::format("{}{}", base, kUpdatePathTemplate));
  }
  config.updater.pubkey = settings.updater_pubkey;
  return config;
}

}  // namespace zv::shell
