#pragma once
// The dashboard document as the gateway serves it at "/": split once, at start, at its two per-load
// placeholders, so that a page load is a fresh pair of nonces and one concatenation. The text between the
// placeholders is also compressed once, as independent deflate blocks, so that a gzip reply is the same
// concatenation with the nonces in stored blocks between them: a fifth of the bytes to write, and no
// compression work per request. That compression takes tens of milliseconds, so it is made by prepare_gzip()
// (the gateway runs it on its blocking pool once it serves) or else by the first gzip render.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zv::gateway {

// Written into the dashboard page in place of this text, once per page load.
inline constexpr std::string_view kRevealNoncePlaceholder = "__ZORVANE_REVEAL_NONCE_PLACEHOLDER__";
// The nonce attribute of the page's inline scripts and style sheet, fresh for each load and named by the
// Content-Security-Policy header of the same response.
inline constexpr std::string_view kCspNoncePlaceholder = "__ZORVANE_CSP_NONCE__";

class DashboardPage {
 public:
  DashboardPage() = default;
  explicit DashboardPage(std::string document);

  bool empty() const { return document_.empty(); }
  // The document with both nonces in place of their placeholders.
  std::string render(std::string_view reveal_nonce, std::string_view csp_nonce) const;
  // The same document as a gzip stream (RFC 1952). Nonces are at most 65,535 bytes.
  std::string render_gzip(std::string_view reveal_nonce, std::string_view csp_nonce) const;
  // Compresses the pieces for render_gzip, once; a copy of the page shares them. Blocking, thread-safe.
  void prepare_gzip() const;

 private:
  enum class Slot { end, reveal, csp };
  struct Piece {  // offsets into the document, so that a copy stays valid
    std::size_t offset;
    std::size_t length;
    Slot then;  // what follows the text
  };
  struct DeflatedPiece {
    std::string deflated;  // the text as raw deflate blocks ending byte-aligned with no history
    std::uint32_t crc = 0;
  };
  struct GzipForm {
    std::once_flag made;
    std::vector<DeflatedPiece> pieces;  // one for each of pieces_
    std::size_t size = 0;
  };
  std::string document_;
  std::vector<Piece> pieces_;
  std::size_t reveal_slots_ = 0;
  std::size_t csp_slots_ = 0;
  std::shared_ptr<GzipForm> gzip_ = std::make_shared<GzipForm>();
};

// The policy "/" is served with: scripts and styles only through this load's nonce, requests only to the
// gateway's own origin, never framed.
std::string dashboard_content_security_policy(std::string_view csp_nonce);

// Whether an Accept-Encoding header value accepts gzip (named, or through "*", without q=0).
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace zv::gateway
