#include "gateway/dashboard_page.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <stdexcept>

#include "util/text.hpp"

namespace zv::gateway {

namespace {

// `text` as raw deflate blocks that end on a byte boundary and leave no history behind (a full flush), so
// that any stream may continue after them; the last piece of the stream ends with the final empty block.
std::string deflate_piece(std::string_view text, bool last) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("couldn't start the dashboard page's compression");
  }
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (result != (last ? Z_STREAM_END : Z_OK)) throw std::runtime_error("couldn't compress the dashboard page");
  return out;
}

std::uint32_t crc_of(std::string_view text) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A non-final stored block holding `text`, starting on a byte boundary.
void append_stored_block(std::string& out, std::string_view text) {
  const auto n = static_cast<std::uint16_t>(text.size());
  out.push_back('\0');  // BFINAL 0, BTYPE 00, padded to the byte
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(~n & 0xff));
  out.push_back(static_cast<char>((~n >> 8) & 0xff));
  out.append(text);
}

}  // namespace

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

void DashboardPage::prepare_gzip() const {
  std::call_once(gzip_->made, [this] {
    const std::string_view text = document_;
    for (const auto& piece : pieces_) {
      const auto part = text.substr(piece.offset, piece.length);
      gzip_->pieces.push_back({deflate_piece(part, piece.then == Slot::end), crc_of(part)});
      gzip_->size += gzip_->pieces.back().deflated.size();
    }
  });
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

std::string DashboardPage::render_gzip(std::string_view reveal_nonce, std::string_view csp_nonce) const {
  static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  prepare_gzip();
  std::string out;
  out.reserve(sizeof kHeader + gzip_->size + (reveal_slots_ + csp_slots_) * (5 + 64) + 8);
  out.append(kHeader, sizeof kHeader);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t length = 0;
  const uLong reveal_crc = crc_of(reveal_nonce);
  const uLong csp_crc = crc_of(csp_nonce);
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    const DeflatedPiece& deflated = gzip_->pieces[i];
    out.append(deflated.deflated);
    crc = crc32_combine(crc, deflated.crc, static_cast<z_off_t>(piece.length));
    length += piece.length;
    if (piece.then == Slot::end) break;
    const std::string_view nonce = piece.then == Slot::reveal ? reveal_nonce : csp_nonce;
    append_stored_block(out, nonce);
    crc = crc32_combine(crc, piece.then == Slot::reveal ? reveal_crc : csp_crc, static_cast<z_off_t>(nonce.size()));
    length += nonce.size();
  }
  append_le32(out, static_cast<std::uint32_t>(crc));
  append_le32(out, static_cast<std::uint32_t>(length));
  return out;
}

std::string dashboard_content_security_policy(std::string_view csp_nonce) {
  return fmt::format(
      "default-src 'self'; script-src 'nonce-{0}'; style-src 'nonce-{0}'; img-src 'self'; connect-src 'self'; "
      "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
      csp_nonce);
}

bool accepts_gzip(std::string_view accept_encoding) {
  bool accepted = false;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string item = util::ascii_lower(accept_encoding.substr(0, comma));
    accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size() : comma + 1);
    std::erase(item, ' ');
    std::erase(item, '\t');
    const auto semicolon = item.find(';');
    const std::string coding = item.substr(0, semicolon);
    const bool refused = semicolon != std::string::npos && item.substr(semicolon).starts_with(";q=0") &&
                         item.find_first_not_of("0.", semicolon + 3) == std::string::npos;
    if (coding == "gzip") return !refused;
    if (coding == "*") accepted = !refused;
  }
  return accepted;
}

}  // namespace zv::gateway
