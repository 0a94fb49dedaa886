/*
 * Edits two Python sources of an installed mlx-vlm, proves the result by running a check program
 * in the same environment, and writes a model's chat template from a pin. The patch path runs from
 * finding the site-packages directory, through a literal search and replace in each source, to the
 * check, which looks for the marker that the replacement texts leave behind. Patching therefore
 * has to come before checking. The template path shares only the small file helpers with it and
 * relies on a back-up file that keeps the stock text from one run to the next.
 */
#include "mlx_provision/engine_patch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "llama_provision/sha256.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_common.hpp"
#include "platform/tool_runner.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::mlx_provision {

namespace fs = std::filesystem;

namespace {

// Matched byte for byte, indentation and line ends included, so one changed space in the installed
// source means no match. The audio and video lines are part of the search text only to tie it to
// this one dictionary; the replacement puts them back unchanged.
constexpr std::string_view kArSearch = R"zv(            media={
                "audio": prompt_kwargs.get("input_features"),
                "video": prompt_kwargs.get("pixel_values_videos"),
                "embeddings": prompt_kwargs.get("inputs_embeds"),
                "masks": prompt_kwargs.get("attention_mask"),
            },)zv";

// The Python comment inside is functional: the check program searches the module source for its
// opening words. Rewording it without changing the marker in that program would make a patched
// install fail verification.
constexpr std::string_view kArReplacement = R"zv(            media={
                "audio": prompt_kwargs.get("input_features"),
                "video": prompt_kwargs.get("pixel_values_videos"),
                # Zorvane provisioning fix (2026-07-30): removed
                # "embeddings" and "masks" -- see
                # docs/MLX-APC-PREFIX-CACHE-PATCH.md in the Zorvane repo
                # for the full root-cause writeup.
            },)zv";

// Differs from the second form only in the expressions behind "embeddings" and "masks". Both are
// listed because the dictionary can be written either way in dispatch.py.
constexpr std::string_view kDispatchSearch1 = R"zv(            media={
                "audio": audio_features if audio_features is not None else audio,
                "video": video_features if video_features is not None else video,
                "embeddings": custom_inputs_embeds,
                "masks": custom_mask,
            },)zv";

// Tried only when the first form is not in the file, as patch_media_dict returns after the first
// candidate it applies.
constexpr std::string_view kDispatchSearch2 = R"zv(            media={
                "audio": audio_features if audio_features is not None else audio,
                "video": video_features if video_features is not None else video,
                "embeddings": kwargs.get("inputs_embeds"),
                "masks": mask,
            },)zv";

// Serves both search forms, since their audio and video lines are identical and only the two
// dropped entries differ. It contains neither search text, so a file that was patched through it
// does not match at that place a second time.
constexpr std::string_view kDispatchReplacement = R"zv(            media={
                "audio": audio_features if audio_features is not None else audio,
                "video": video_features if video_features is not None else video,
                # Zorvane provisioning fix (2026-07-30): removed "embeddings"
                # and "masks" -- see docs/MLX-APC-PREFIX-CACHE-PATCH.md in
                # the Zorvane repo for the full root-cause writeup. Without
                # this, exact-mode prefix caching never hits across
                # conversation turns.
            },)zv";

// Proves the package imports, carries the patch in both modules and can render a chat template; prints the
// installed version.
constexpr std::string_view kCheckProgram = R"zv(
import inspect
import mlx_vlm
from mlx_vlm.generate import dispatch, ar
marker = "Zorvane provisioning fix"
patched = [marker in inspect.getsource(module) for module in (dispatch, ar)]
assert all(patched), "fresh install is missing the caching fix -- this must never happen silently"
from transformers.utils.chat_template_utils import _compile_jinja_template
template = _compile_jinja_template("{% for m in messages %}{{ m['role'] }}:{{ m['content'] }}{% endfor %}")
rendered = template.render(messages=[{"role": "user", "content": "ping"}])
assert rendered == "user:ping", "chat template rendered unexpectedly: " + repr(rendered)
print(f"OK: mlx_vlm {mlx_vlm.__version__} imports, carries the caching fix, and can render a chat template")
)zv";

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Binary mode keeps the bytes exact, which both the literal search and the template digest depend
// on. An empty file yields an empty string, not an error: only the input stream's bad state is
// tested, while inserting nothing sets the fail bit on `buffer`.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(std::strerror(errno));
  return buffer.str();
}

// Truncates and writes in place, so a caller that must not touch the existing file's data goes
// through replace_file instead.
Status write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::strerror(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the test because buffered bytes may reach the disk only now; a full disk could
  // otherwise go unreported.
  out.close();
  if (!out) return fail(std::strerror(errno));
  return {};
}

// Works in one pass over the original, so inserted text is not searched again. With "{x}" replaced
// by "true", "a{x}b{x}" matches at 1 and 5, `from` moves to 4 and then 8, and the result is
// "atruebtrue". An empty `what` skips the loop and returns the text unchanged, where a search for
// it would match everywhere without moving on.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = what.empty() ? std::string_view::npos : text.find(what); at != std::string_view::npos;
       at = text.find(what, from)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// Writes a sibling and renames it over the file: an installed file may be a hard link into the package
// manager's cache, which an in-place write would change for every later install.
Status replace_file(const fs::path& path, std::string_view text) {
  // A sibling in the same directory keeps the rename within one file system, where it swaps the
  // name in a single step: a reader sees the old file or the new one, not a half-written one.
  const auto temp = path.parent_path() / (path.filename().string() + ".zorvane-patch");
  if (auto written = write_text(temp, text); !written) return written;
  std::error_code ec;
  // The new file takes over the old one's mode before it gets the name. The rename below sets `ec`
  // afresh, so its outcome alone decides success.
  fs::permissions(temp, fs::status(path, ec).permissions(), ec);
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ec.message());
  }
  return {};
}

}  // namespace

// The lists are built once and live until the program ends, so the returned reference stays valid,
// as do the views in it, which point at string constants. Order matters, as the first candidate
// found in a file is the one applied.
const std::vector<PatchCandidate>& apc_patch_candidates_for(std::string_view file_name) {
  static const std::vector<PatchCandidate> dispatch{{kDispatchSearch1, kDispatchReplacement},
                                                    {kDispatchSearch2, kDispatchReplacement}};
  static const std::vector<PatchCandidate> ar{{kArSearch, kArReplacement}};
  if (file_name == "dispatch.py") return dispatch;
  if (file_name == "ar.py") return ar;
  // Thrown rather than returned as an empty list, which patch_media_dict would report as an
  // ordinary "not found".
  throw std::logic_error(fmt::format(
      "no APC patch candidates defined for {} \u2014 every patched file must be named here explicitly", file_name));
}

// Looks one level below lib, as in lib/<python directory>/site-packages/mlx_vlm, so the
// interpreter's version need not be known. The first directory that holds the package wins; with
// several, the order is whatever the file system gives.
Result<fs::path> find_mlx_vlm_site_packages(const fs::path& venv) {
  const auto lib = venv / "lib";
  std::error_code ec;
  fs::directory_iterator it(lib, ec);
  if (ec) return fail(fmt::format("couldn't read {}: {}", lib.string(), error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while stepping ends the search and is reported as "couldn't find", not as a read
    // error.
    if (ec) break;
    const auto site = it->path() / "site-packages";
    std::error_code dir_ec;
    if (fs::is_directory(site / "mlx_vlm", dir_ec)) return site;
  }
  return fail(fmt::format("couldn't find a site-packages directory containing mlx_vlm under {}", lib.string()));
}

// False is not an error and has two possible causes: the source no longer has the expected text,
// or it is already patched. The caller has to decide which it means. The file is written only
// after a match, so a false result leaves it untouched.
Result<bool> patch_media_dict(const fs::path& file, const std::vector<PatchCandidate>& candidates) {
  auto text = read_text(file);
  if (!text) return fail(fmt::format("couldn't read {}: {}", file.string(), text.error()));
  for (const auto& [search, replacement] : candidates) {
    const auto at = text->find(search);
    if (at == std::string::npos) continue;
    text->replace(at, search.size(), replacement);
    if (auto written = replace_file(file, *text); !written) {
      return fail(fmt::format("couldn't write {}: {}", file.string(), written.error()));
    }
    return true;
  }
  return false;
}

Result<std::pair<bool, bool>> patch_both_files(const fs::path& site_packages) {
  const auto generate = site_packages / "mlx_vlm" / "generate";
  auto dispatch = patch_media_dict(generate / "dispatch.py", apc_patch_candidates_for("dispatch.py"));
  if (!dispatch) return std::move(dispatch).take_error();
  auto ar = patch_media_dict(generate / "ar.py", apc_patch_candidates_for("ar.py"));
  if (!ar) return std::move(ar).take_error();
  return std::pair{*dispatch, *ar};
}

std::string patch_target_missing_text(bool dispatch_matched, bool ar_matched) {
  return fmt::format(
      "the caching fix's target text wasn't found (dispatch.py matched: {}, ar.py matched: {}) \u2014 mlx-vlm's "
      "internals may have changed since {}; this needs a real look, not a silent skip",
      dispatch_matched, ar_matched, MLX_VLM_VERSION);
}

// For "OK: mlx_vlm 1.2.3 imports, ..." the words are read up to "mlx_vlm" and the next one,
// "1.2.3", is returned. The name must stand as a word of its own. When nothing follows it, the
// loop ends and the trimmed output is returned, so the caller still has something to show.
std::string version_from_check_output(std::string_view output) {
  std::istringstream words{std::string(output)};
  std::string word;
  while (words >> word) {
    if (word == "mlx_vlm" && words >> word) return word;
  }
  return std::string(util::trim_ws(output));
}

// Passes only if the interpreter starts and the program exits with success. A failed Python assert
// raises, which ends the program with a non-zero status and its message on the error stream, and
// that text becomes the error here.
boost::asio::awaitable<Result<std::string>> verify_install(fs::path venv, std::shared_ptr<const Clock> clock) {
  const auto python = venv / "bin/python";
  auto run = platform::run_tool(python, {"-c", std::string(kCheckProgram)}, {.time_limit = kNoTimeLimit}, clock);
  auto output = co_await std::move(run);
  if (!output.started) {
    std::error_code ec;
    // Looked at only after the start failed, to tell a missing interpreter from one that exists
    // but cannot run.
    const bool present = fs::exists(python, ec);
    co_return fail(fmt::format("failed to run the verification check: {}",
                               present ? "the interpreter could not be started" : std::strerror(ENOENT)));
  }
  if (!output.succeeded()) co_return fail(fmt::format("verification failed: {}", util::lossy_utf8(output.err)));
  co_return version_from_check_output(util::lossy_utf8(output.out));
}

// `provisioner`, `spec` and `log` are held by reference across the awaits and must outlive the
// coroutine; `venv` and `clock` are its own copies.
boost::asio::awaitable<Status> patch_and_verify(MlxProvisioner& provisioner, const models::MlxModelSpec& spec,
                                                log::LogStore& log, fs::path venv, std::shared_ptr<const Clock> clock) {
  provisioner.set_step(spec.id, ProvisionStep::applying_patch);
  auto site = find_mlx_vlm_site_packages(venv);
  if (!site) co_return std::move(site).take_error();
  auto matched = patch_both_files(*site);
  if (!matched) co_return std::move(matched).take_error();
  // Both files must match here, because a fresh install carries no patch yet and a miss can't mean
  // "already done". Stopping at this point gives the precise reason before the check program would
  // fail on the absent marker.
  if (!matched->first || !matched->second) {
    co_return fail(patch_target_missing_text(matched->first, matched->second));
  }
  log_line(log, "ok", "Reapplied the cross-turn caching fix to the fresh install");
  provisioner.set_step(spec.id, ProvisionStep::verifying);
  auto verifying = verify_install(venv, clock);
  auto version = co_await std::move(verifying);
  if (!version) co_return std::move(version).take_error();
  // Recorded only after the check has passed, so a failed run leaves the stored version as it was.
  provisioner.set_installed_version(spec.id, *version);
  log_line(log, "ok", "Verified the fresh install imports cleanly and carries the caching fix");
  co_return Status{};
}

// The template is rebuilt from the pin on each successful call, not edited from what is on disk,
// so a changed `preserve_thinking` takes effect by calling this again.
void write_pinned_chat_template(const fs::path& weights_dir, const models::MlxModelSpec& spec, bool preserve_thinking,
                                log::LogStore& log) {
  const auto* pin = spec.pinned_chat_template;
  if (pin == nullptr) return;
  const auto template_path = weights_dir / "chat_template.jinja";
  const auto backup_path = weights_dir / "chat_template.jinja.zorvane_stock_backup";
  std::error_code ec;
  // Only the first run copies the template. Later the live file holds the pinned text, and copying
  // that would lose the stock content and make the digest below fail for good.
  if (!fs::exists(backup_path, ec)) {
    auto stock = read_text(template_path);
    if (!stock) {
      log_line(log, "warn",
               fmt::format("couldn't read {} to check/apply Zorvane's pinned chat template: {} \u2014 the model's real "
                           "stock template (whatever mlx_vlm.server finds on its own) will be used unpinned",
                           template_path.string(), stock.error()));
      return;
    }
    if (auto saved = write_text(backup_path, *stock); !saved) {
      log_line(log, "warn",
               fmt::format("couldn't back up {}'s real stock chat_template.jinja before pinning it: {} \u2014 skipping "
                           "the pin this time so a later retry can still back up the genuine stock content first",
                           spec.display_name, saved.error()));
      return;
    }
  }
  // Read back from disk even right after it was saved, so the digest covers what the back-up
  // really holds.
  auto backup = read_text(backup_path);
  if (!backup) {
    log_line(
        log, "warn",
        fmt::format("couldn't read the backed-up stock chat_template.jinja for {} to check/apply Zorvane's pin: {}",
                    spec.display_name, backup.error()));
    return;
  }
  llama_provision::Sha256 sha;
  sha.update(backup->data(), backup->size());
  const auto digest = sha.hex();
  // Compares the back-up, not the live template, which after a first pin would no longer have the
  // stock digest. On a mismatch the live file is left as it is.
  if (digest != pin->stock_sha256) {
    log_line(log, "warn",
             fmt::format("{}'s real chat_template.jinja (sha256={}) no longer matches what Zorvane's pinned fix was "
                         "verified against (sha256={}) \u2014 the model was likely updated upstream. Skipping the pin "
                         "(using the model's own current stock template unchanged) rather than risk applying a fix "
                         "verified against different content; this needs a human to re-verify the fix against the new "
                         "template before re-enabling it.",
                         spec.display_name, digest, pin->stock_sha256));
    return;
  }
  // Every occurrence of the placeholder becomes a bare true or false, which Jinja reads as a
  // boolean constant.
  const auto pinned = replace_all(pin->content, pin->placeholder, preserve_thinking ? "true" : "false");
  if (auto written = write_text(template_path, pinned); !written) {
    log_line(log, "error",
             fmt::format("couldn't write Zorvane's pinned chat template to {}: {} \u2014 the model's stock template "
                         "(with the original cache-invalidation bug) will be used instead",
                         template_path.string(), written.error()));
    return;
  }
  log_line(
      log, "ok",
      fmt::format("Pinned {}'s chat template (backlog #59 fix) \u2014 historical <think> rendering is now a constant "
                  "({}), no longer position-dependent on the last human turn",
                  spec.display_name, preserve_thinking ? "always shown" : "always hidden"));
}

}  // namespace zv::mlx_provision
