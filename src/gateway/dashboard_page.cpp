#include "gateway/dashboard_page.hpp"

#include <fmt/format.h>

namespace zv::gateway {

DashboardPage::DashboardPage(std::string document) : document_(std::move(document)) {
  std::size_t at = 0;
  while (true) {
    const auto reveal = document_.find(kRevealNoncePlaceholder, at);
    const auto csp = document_.find(kCspNoncePlaceholder, at);
    if (reveal == std::string::npos && csp == std::string::npos) break;
    const bool reveal_first = reveal < csp;
    const auto found = reveal_first ? reveal : csp;
    pieces_.push_back({at, found - at, reveal_first ? Slot::reveal : Slot::csp});
    ++(reveal_first ? reveal_slots_ : csp_slots_);
    at = found + (reveal_first ? kRevealNoncePlaceholder : kCspNoncePlaceholder).size();
  }
  pieces_.push_back({at, document_.size() - at, Slot::end});
}

std::string DashboardPage::render(std::string_view reveal_nonce, std::string_view csp_nonce) const {
  std::string page;
  page.reserve(document_.size() + reveal_slots_ * reveal_nonce.size() + csp_slots_ * csp_nonce.size());
  const std::string_view document = document_;
  for (const auto& piece : pieces_) {
    page.append(document.substr(piece.offset, piece.length));
    if (piece.then == Slot::reveal) page.append(reveal_nonce);
    if (piece.then == Slot::csp) page.append(csp_nonce);
  }
  return page;
}

std::string dashboard_content_security_policy(std::string_view csp_nonce) {
  return fmt::format(
      "default-src 'self'; script-src 'nonce-{0}'; style-src 'nonce-{0}'; img-src 'self'; connect-src 'self'; "
      "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
      csp_nonce);
}

}  // namespace zv::gateway
