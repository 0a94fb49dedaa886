/*
 * Turns a request into its answer by looking its path up in a route table, and holds the text
 * parsing that lookup needs. Patterns are split into segments when registered and request paths
 * when matched, so the two are compared segment by segment. A request then passes the layer, path
 * match, method choice, the route's pre-check and the parameter check in that order, and the first
 * step that refuses it gives the answer. Only after all of these are the route's parameters, limit
 * and category copied into the request and its handler awaited.
 */
#include "http/router.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::http {

namespace {

// Empty segments are kept, so "/a/" gives "a" and "" and does not match the pattern "/a", while
// "/" gives one empty segment. Text without a leading slash gives no segments.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_param(const std::string& segment) { return !segment.empty() && segment.front() == ':'; }

std::optional<std::string> decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails here, while "%41" goes on
      // to give 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = util::hex_digit_value(text[i + 1]);
      const int lo = util::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) { return decode(text, false); }

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const auto part = query.substr(start, amp - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      // The part is split before it is decoded, so an escaped "&" or "=" stays inside its name or
      // value. Only the first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "flag" gets
      // an empty value.
      auto name = decode(part.substr(0, eq), true);
      auto value = eq == std::string_view::npos ? std::optional<std::string>("") : decode(part.substr(eq + 1), true);
      if (!name || !value) return std::nullopt;
      out.emplace_back(std::move(*name), std::move(*value));
    }
    start = amp + 1;
  }
  return out;
}

Response rejection(unsigned status, std::string text) { return Response::text(status, std::move(text)); }

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  PathRoute* target = nullptr;
  for (auto& p : paths_) {
    if (p.pattern == pattern) target = &p;
  }
  if (target == nullptr) {
    // Growing the vector may move every path, so the pointer is taken after the insertion.
    paths_.push_back(PathRoute{std::string(pattern), split_segments(pattern), {}});
    target = &paths_.back();
  }
  for (const auto& m : target->methods) {
    if (m.method == method) return *this;
  }
  target->methods.push_back(MethodRoute{std::string(method), std::move(handler), std::move(options)});
  return *this;
}

bool Router::has_route(std::string_view method, std::string_view pattern) const {
  const auto wanted = split_segments(pattern);
  for (const auto& p : paths_) {
    if (p.segments.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < wanted.size() && same; ++i) {
      // A parameter equals any other parameter but never a static segment: "/a/:id" and "/a/:x"
      // have the same shape.
      same = is_param(p.segments[i]) ? is_param(wanted[i]) : p.segments[i] == wanted[i];
    }
    if (!same) continue;
    for (const auto& m : p.methods) {
      if (m.method == method) return true;
    }
  }
  return false;
}

std::size_t Router::method_route_count() const {
  std::size_t n = 0;
  for (const auto& p : paths_) n += p.methods.size();
  return n;
}

std::vector<std::string> Router::routes() const {
  std::vector<std::string> out;
  for (const auto& p : paths_) {
    for (const auto& m : p.methods) out.push_back(m.method + " " + p.pattern);
  }
  return out;
}

Router::Match Router::match(std::string_view path) const {
  const auto segments = split_segments(path);
  Match best;
  // One flag per segment, true for static, compared from the left. For "/a/b", the pattern "/a/b"
  // gives {true, true} and beats "/a/:id" with {true, false}, whichever was registered first; on
  // equal flags the earlier path stays.
  std::vector<bool> best_static;
  for (const auto& p : paths_) {
    if (p.segments.size() != segments.size()) continue;
    bool ok = true;
    std::vector<bool> statics;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      if (is_param(p.segments[i])) {
        ok = !segments[i].empty();
        statics.push_back(false);
      } else {
        ok = p.segments[i] == segments[i];
        statics.push_back(true);
      }
    }
    if (!ok) continue;
    // A static segment wins over a parameter at the first place where two matching patterns differ.
    if (best.route == nullptr || statics > best_static) {
      best.route = &p;
      best_static = statics;
    }
  }
  if (best.route == nullptr) return best;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!is_param(best.route->segments[i])) continue;
    // Decoding after the split keeps an escaped slash inside its parameter: "x%2Fy" is one segment
    // with the value "x/y". Static segments are compared undecoded.
    auto value = percent_decode(segments[i]);
    if (!value) {
      // The route stays set, so the caller can still answer 405 or run the pre-check before it
      // reports the bad parameter.
      best.bad_param = true;
      return best;
    }
    best.params.emplace_back(best.route->segments[i].substr(1), std::move(*value));
  }
  return best;
}

asio::awaitable<Response> Router::handle(Request& request) const {
  if (layer_) {
    if (auto refused = layer_(request)) co_return std::move(*refused);
  }
  Match m = match(request.path);
  if (m.route == nullptr) co_return Response::empty(404);

  const MethodRoute* chosen = nullptr;
  for (const auto& mr : m.route->methods) {
    if (mr.method == request.method) chosen = &mr;
  }
  if (chosen == nullptr && request.method == "HEAD") {
    for (const auto& mr : m.route->methods) {
      if (mr.method == "GET") chosen = &mr;
    }
    // Set only when GET stands in; a route registered for HEAD itself leaves it false.
    request.head = chosen != nullptr;
  }
  if (chosen == nullptr) {
    std::string allow;
    for (const auto& mr : m.route->methods) {
      if (!allow.empty()) allow += ',';
      allow += mr.method;
      if (mr.method == "GET") allow += ",HEAD";
    }
    co_return Response::empty(405).with_header("allow", allow);
  }
  if (chosen->options.pre_check) {
    // At this point the request still has its default body limit and category and no parameters
    // from this match.
    if (auto refused = chosen->options.pre_check(request)) co_return std::move(*refused);
  }
  if (m.bad_param) co_return rejection(400, "Invalid URL: Cannot parse a path parameter as UTF-8 text");
  request.params = std::move(m.params);
  request.body_limit = chosen->options.body_limit;
  request.log_category = chosen->options.log_category;
  // The chosen route points into the route table and its handler may suspend, so no route may be
  // added while a request is being handled.
  co_return co_await chosen->handler(request);
}

bool has_json_content_type(const Request& request) {
  const std::string* content_type = request.headers.first("content-type");
  if (content_type == nullptr) return false;
  // Without a ";" the whole value is taken. "Application/JSON; charset=utf-8" becomes
  // "application/json".
  const std::string mime =
      util::ascii_lower(util::trim_ascii_ws(std::string_view(*content_type).substr(0, content_type->find(';'))));
  return mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
}

}  // namespace zv::http
