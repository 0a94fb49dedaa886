/*
 * Saves text posted by the dashboard to a place the user picks in the desktop shell's save dialog.
 * The request passes its checks first, then the dialog and the write run as one task on the
 * blocking pool, so the coroutine stays suspended while the user decides. The task's outcome
 * decides the reply: 500 with "error" when the write failed, otherwise 200 with "saved" and, if a
 * file was written, "path".
 */
#include "save_file/save_file_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "async/blocking_pool.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "dashboard/plain_json_body.hpp"
#include "http/router.hpp"
#include "util/path_check.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/write_all.hpp"

namespace zv::save_file {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app_control::SaveChoice;

namespace {

struct SaveFileRequest {
  std::string suggested_name;
  std::string contents;

  static constexpr std::string_view json_name = "SaveFileRequest";
  static SaveFileRequest from_json(const json::Object& o) {
    return {o.required<std::string>("suggested_name"), o.required<std::string>("contents")};
  }
};

// Creates the file or replaces what it held; the error is the operating system's text.
Status write_file(const fs::path& path, std::string_view contents) {
  // The umask narrows mode 0666 for a new file, and O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  // The write's error is already held in the status, so the result of this close is not looked at.
  if (Status written = util::write_all(fd, contents); !written) {
    ::close(fd);
    return written;
  }
  // Some file systems report a failed write only at close, so success is returned only after it.
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

// Shows the dialog and writes the file, on the blocking pool: a path written, none when nothing was saved, or
// the write's error.
struct SaveOutcome {
  // At most one of the two fields is set; both stay empty when no usable path was chosen.
  std::optional<fs::path> saved;
  std::optional<std::string> write_error;
};
SaveOutcome choose_and_write(const std::shared_ptr<app_control::SaveDialog>& dialog, const SaveFileRequest& request) {
  // Starts as a failure and becomes one again if the dialog throws, so chosen_path yields no path
  // and the reply is "saved": false, not a 500.
  Result<SaveChoice> choice = fail("the save dialog failed");
  try {
    choice = dialog->choose(
        {.default_name = offered_name(request.suggested_name), .filter_name = "JSON", .extensions = {"json"}});
  } catch (const std::exception& e) {
    choice = fail(e.what());
  }
  auto path = chosen_path(choice);
  if (!path) return {};
  if (Status written = write_file(*path, request.contents); !written) return {.write_error = written.error()};
  return {.saved = std::move(path)};
}

// The request is held by reference across suspensions, so it must outlive the coroutine; the
// context is shared by value.
asio::awaitable<http::Response> export_save_file(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto read = co_await dashboard::read_keyed_plain_json(*ctx, request);
  if (auto* refusal = std::get_if<http::Response>(&read)) co_return std::move(*refusal);
  auto body = json::read<SaveFileRequest>(std::get<json::Document>(read));
  if (!body) co_return dashboard::body_does_not_fit("SaveFileRequest", "suggested_name and contents (strings)");
  auto handle = ctx->services.app_handle->get();
  if (!handle || !handle->save_dialog) {
    co_return http::Response::text(503, "native save dialog not available outside the real app");
  }
  // The task owns the body and a share of the dialog, so it does not depend on the handle.
  auto save = [dialog = handle->save_dialog, body = std::move(body).value()] { return choose_and_write(dialog, body); };
  SaveOutcome outcome = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(save));
  json::Value reply = json::Value::object();
  if (outcome.write_error) {
    reply["error"] = "Couldn't write the file: " + *outcome.write_error;
    co_return http::Response::json(500, json::dump(reply));
  }
  // A native path may hold bytes that are not UTF-8, which JSON text cannot carry.
  if (outcome.saved) reply["path"] = util::lossy_utf8(outcome.saved->native());
  reply["saved"] = outcome.saved.has_value();
  co_return http::Response::json(200, json::dump(reply));
}

}  // namespace

std::string offered_name(std::string_view suggested_name) {
  // Both separators count on every platform: "a\b/c.json" gives "c.json", while "dir/" leaves an
  // empty component and so no offered name.
  const std::size_t last_separator = suggested_name.find_last_of("/\\");
  const std::string_view name =
      last_separator == std::string_view::npos ? suggested_name : suggested_name.substr(last_separator + 1);
  return util::is_safe_path_component(name) ? std::string(name) : std::string();
}

std::optional<fs::path> chosen_path(const Result<SaveChoice>& choice) {
  if (!choice) return std::nullopt;
  switch (choice->kind) {
    case SaveChoice::Kind::cancelled: return std::nullopt;
    case SaveChoice::Kind::path: return fs::path(choice->location);
    case SaveChoice::Kind::url: break;
  }
  auto url = boost::urls::parse_absolute_uri(choice->location);
  if (!url || !util::ascii_iequals(url->scheme(), "file")) return std::nullopt;
  const std::string host = url->host();
  if (!host.empty() && !util::ascii_iequals(host, "localhost")) return std::nullopt;
  const std::string path = url->path();
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

context::RouteRegistrar save_file_routes() {
  return [](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    // The handler's captured pointer keeps the context alive as long as the route exists.
    router.post("/api/export/save-file", [ctx](http::Request& request) { return export_save_file(ctx, request); });
  };
}

}  // namespace zv::save_file
