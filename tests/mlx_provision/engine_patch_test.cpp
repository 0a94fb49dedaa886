/*
 * Covers the caching fix and the chat template pin that are applied to files already on disk. The
 * fix swaps fixed source texts in dispatch.py and ar.py for patched ones, then an interpreter runs
 * a check program that reports the mlx_vlm version, and patch_and_verify joins the two steps and
 * records the result in the provisioner. The template pin compares a digest before it first
 * replaces the stock file and keeps a backup of it. Coroutines are driven to their end by
 * run_sync, so each test reads as plain sequential code.
 */
#include "mlx_provision/engine_patch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "llama_provision/sha256.hpp"
#include "log/log.hpp"
#include "mlx_provision_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zv::mlx_provision {
namespace {

// Moves the task's result into storage owned by the caller. The reference must outlive the
// coroutine, which holds in run_sync because io.run() returns before the optional goes out of
// scope.
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& into) {
  into.emplace(co_await std::move(task));
}

// Runs one task on a private io_context in the calling thread. The optional lets T be a type
// without a default constructor.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, store(std::move(task), result), boost::asio::detached);
  io.run();
  // io.run() returns when no work is left, and by then store has filled the optional. The task
  // must therefore return a value rather than throw.
  return std::move(*result);
}

std::string sha256_of(std::string_view text) {
  llama_provision::Sha256 sha;
  sha.update(text.data(), text.size());
  return sha.hex();
}

// Patching looks for exact text, so one changed space in a candidate would stop it from matching
// the installed file. The byte counts catch such an edit here.
TEST(EnginePatch, CandidateTextsHaveTheirFixedLengths) {
  const auto& dispatch = apc_patch_candidates_for("dispatch.py");
  ASSERT_EQ(dispatch.size(), 2u);
  EXPECT_EQ(dispatch[0].first.size(), 288u);
  EXPECT_EQ(dispatch[1].first.size(), 288u);
  EXPECT_EQ(dispatch[0].second.size(), 533u);
  // Two stock spellings of the same code lead to one patched text, which is why the marker check
  // below needs just the first dispatch candidate.
  EXPECT_EQ(dispatch[1].second, dispatch[0].second);
  const auto& ar = apc_patch_candidates_for("ar.py");
  ASSERT_EQ(ar.size(), 1u);
  EXPECT_EQ(ar[0].first.size(), 291u);
  EXPECT_EQ(ar[0].second.size(), 402u);
  for (const auto* c : {&dispatch[0], &ar[0]}) EXPECT_NE(c->second.find(kPatchMarker), std::string_view::npos);
  EXPECT_THROW((void)apc_patch_candidates_for("other.py"), std::logic_error);
}

TEST(EnginePatch, OnlyTheFirstMatchingCandidateAndItsFirstOccurrenceAreReplaced) {
  testing::TempDir dir;
  const auto& candidates = apc_patch_candidates_for("dispatch.py");
  const std::string d1(candidates[0].first), d2(candidates[1].first), dr(candidates[0].second);
  const auto file = dir.path / "dispatch.py";
  struct Case {
    std::string before, after;
    bool matched;
  };
  // Candidate order wins over position in the file. In the second case d2 stands first in the
  // text, but d1 is first in the list, so d1 is replaced and d2 stays. In the third case the later
  // copy of d1 stays.
  const Case cases[] = {
      {"a\n" + d2 + "\nb", "a\n" + dr + "\nb", true},
      {d2 + "\n" + d1, d2 + "\n" + dr, true},
      {d1 + "\n" + d1, dr + "\n" + d1, true},
      {"nothing here", "nothing here", false},
  };
  for (const auto& c : cases) {
    write_file(file, c.before);
    const auto result = patch_media_dict(file, candidates);
    ASSERT_TRUE(result.ok());
    // Finding no match is a successful result holding false, and the file keeps its text. An error
    // is kept for a file that can't be read, as with absent.py below.
    EXPECT_EQ(*result, c.matched);
    EXPECT_EQ(read_file(file), c.after);
  }
  // An installed file hard-linked into the package manager's cache: the cache's copy stays stock.
  write_file(file, d1);
  // Both names now share one inode, so writing in place would change the cached copy too. The
  // patched text has to arrive as a new file under the old name.
  fs::create_hard_link(file, dir.path / "cached-dispatch.py");
  ASSERT_TRUE(patch_media_dict(file, candidates).value());
  EXPECT_EQ(read_file(file), dr);
  EXPECT_EQ(read_file(dir.path / "cached-dispatch.py"), d1);

  const auto missing = patch_media_dict(dir.path / "absent.py", candidates);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("couldn't read " + (dir.path / "absent.py").string() + ": "));
}

TEST(EnginePatch, VersionIsTheWordAfterMlxVlmElseTheTrimmedOutput) {
  EXPECT_EQ(version_from_check_output("OK: mlx_vlm 0.6.17 imports, carries the caching fix\n"), "0.6.17");
  EXPECT_EQ(version_from_check_output("  something else \n"), "something else");
}

// The installation check against a real interpreter: a patched stand-in package passes with its version; an
// unpatched one fails with the check's assertion; a missing interpreter cannot be run.
TEST(EnginePatch, VerifyInstallRunsTheCheckProgram) {
  testing::TempDir dir;
  auto clock = std::make_shared<SystemClock>();
  write_fake_venv(dir.path / "good", "0.6.17", true);
  EXPECT_EQ(run_sync(verify_install(dir.path / "good", clock)).value(), "0.6.17");
  write_fake_venv(dir.path / "stripped", "0.6.17", false);
  const auto stripped = run_sync(verify_install(dir.path / "stripped", clock));
  ASSERT_FALSE(stripped.ok());
  EXPECT_TRUE(stripped.error().starts_with("verification failed: ")) << stripped.error();
  EXPECT_NE(stripped.error().find("fresh install is missing the caching fix"), std::string::npos);
  const auto none = run_sync(verify_install(dir.path / "none", clock));
  // An interpreter that can't be started gets its own wording, distinct from a check that ran and
  // failed.
  EXPECT_EQ(none.error(), "failed to run the verification check: No such file or directory");
}

TEST(EnginePatch, PatchAndVerifyAppliesBothFilesOrNamesWhatDidNotMatch) {
  testing::TempDir dir;
  auto clock = std::make_shared<SystemClock>();
  log::LogStore log;
  MlxProvisioner provisioner;
  models::MlxModelSpec spec;
  spec.id = "m";
  // The last argument leaves the fake package unpatched, so the check can pass below only if both
  // replacements were made first.
  write_fake_venv(dir.path / "venv", "0.6.17", false);
  provisioner.set_step("m", ProvisionStep::installing_packages);
  ASSERT_TRUE(run_sync(patch_and_verify(provisioner, spec, log, dir.path / "venv", clock)).ok());
  EXPECT_EQ(provisioner.status("m").installed_mlx_vlm_version, "0.6.17");
  // The step stays at verifying after success, so moving the model on to done is left to the
  // caller.
  EXPECT_EQ(provisioner.status("m").step, ProvisionStep::verifying);

  // Already patched: neither file matches any more.
  const auto again = run_sync(patch_and_verify(provisioner, spec, log, dir.path / "venv", clock));
  // The first comparison ties the error to the shared text function, the second pins the wording
  // itself, including both match flags.
  EXPECT_EQ(again.error(), patch_target_missing_text(false, false));
  EXPECT_EQ(again.error(),
            "the caching fix's target text wasn't found (dispatch.py matched: false, ar.py matched: false) \u2014 "
            "mlx-vlm's internals may have changed since 0.6.17; this needs a real look, not a silent skip");
}

// Sets up a template whose stock text and digest belong together, and a pin with a placeholder
// that the write replaces by true or false. The spec holds a pointer to pin_, so the two must live
// equally long.
class PinnedTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    pin_ = models::PinnedChatTemplate{"TEST", content_, "ZORVANE_PRESERVE_THINKING_IN_HISTORY", digest_};
    spec_.display_name = "Test Model";
    spec_.pinned_chat_template = &pin_;
  }
  fs::path tpl() { return dir_.path / "chat_template.jinja"; }
  fs::path backup() { return dir_.path / "chat_template.jinja.zorvane_stock_backup"; }
  // Gives each log line as its status and summary, newest first.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : log_.list()) out.push_back(e.status + " " + e.summary);
    return out;
  }

  testing::TempDir dir_;
  log::LogStore log_;
  std::string stock_ = "{% if loop.index0 > ns.last_query_index %}stock{% endif %}";
  // Computed from stock_, so it has to be declared after it: members are initialised in
  // declaration order.
  std::string digest_ = sha256_of(stock_);
  std::string content_ = "{% if ZORVANE_PRESERVE_THINKING_IN_HISTORY %}pinned{% endif %}";
  models::PinnedChatTemplate pin_;
  models::MlxModelSpec spec_;
};

TEST_F(PinnedTemplate, BacksUpTheStockOnceAndRewritesThePinFromTheRecord) {
  write_file(tpl(), stock_);
  write_pinned_chat_template(dir_.path, spec_, true, log_);
  EXPECT_EQ(read_file(tpl()), "{% if true %}pinned{% endif %}");
  EXPECT_EQ(read_file(backup()), stock_);
  // The file now holds the pinned text, whose digest is not the stock one and whose placeholder is
  // already gone. The second write must start again from the pin's own content, and must not back
  // up the first pin over the stock text.
  write_pinned_chat_template(dir_.path, spec_, false, log_);
  EXPECT_EQ(read_file(tpl()), "{% if false %}pinned{% endif %}");
  EXPECT_EQ(read_file(backup()), stock_);
  // The front line belongs to the second write, where false reads as always hidden.
  EXPECT_EQ(lines().front(),
            "ok Pinned Test Model's chat template (backlog #59 fix) \u2014 historical <think> rendering is now a "
            "constant (always hidden), no longer position-dependent on the last human turn");
}

TEST_F(PinnedTemplate, AStockTemplateWithAnotherDigestIsLeftAlone) {
  // This text hashes to something other than digest_, so the write must stop at the comparison.
  // The warning quotes both digests, the found one first.
  write_file(tpl(), "changed upstream");
  write_pinned_chat_template(dir_.path, spec_, true, log_);
  EXPECT_EQ(read_file(tpl()), "changed upstream");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "warn Test Model's real chat_template.jinja (sha256=" + sha256_of("changed upstream") +
                            ") no longer matches what Zorvane's pinned fix was verified against (sha256=" + digest_ +
                            ") \u2014 the model was likely updated upstream. Skipping the pin (using the model's own "
                            "current stock template unchanged) rather than risk applying a fix verified against "
                            "different content; this needs a human to re-verify the fix against the new template "
                            "before re-enabling it.");
}

TEST_F(PinnedTemplate, NoTemplateNoBackupAndNoPinNoLine) {
  write_pinned_chat_template(dir_.path, spec_, true, log_);
  EXPECT_FALSE(fs::exists(backup()));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("warn couldn't read " + tpl().string() +
                                     " to check/apply Zorvane's pinned chat template: "));
  spec_.pinned_chat_template = nullptr;
  write_pinned_chat_template(dir_.path, spec_, true, log_);
  // The template file is still absent, so a second warning would show up here if a spec without a
  // pin got as far as reading it.
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace zv::mlx_provision
