// The state file: saves with retries and the failed-save marker, private directories, and each step of the
// real disk writer, on real files in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/state_test_support.hpp"

using namespace zv::state;

namespace zv {
namespace {

using state_test::Harness;
using state_test::read_file;
using state_test::TempDir;
using state_test::write_file;

TEST(StateFile, RetriesThenLeavesTheMarkerAndRecoversOnTheNextGoodSave) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  const auto marker = dir.path / "zorvane-state.json.unpersisted-warning";
  Harness h;
  auto app = AppState::load(path, h.options());

  *h.failures = 3;
  const auto failed = app->pin_model("first");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "disk refused write 3");
  EXPECT_EQ(h.writes->load(), 3);
  EXPECT_EQ(read_file(marker),
            std::optional<std::string>("last persist() attempt failed after retries: disk refused write 3"));
  EXPECT_FALSE(read_file(path).has_value());
  EXPECT_TRUE(app->is_pinned("first"));  // the change holds in memory

  *h.failures = 1;  // the retry lands
  EXPECT_TRUE(app->pin_model("second").ok());
  EXPECT_EQ(h.writes->load(), 5);
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto doc = read_state_document(*read_file(path), 0);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->pinned_models, (std::set<std::string>{"first", "second"}));
}

TEST(StateFile, AFreshStartCreatesPrivateDirectoriesAndFileOnTheFirstChange) {
  TempDir dir;
  const auto path = dir.path / "data" / "com.velmox.zorvane" / "zorvane-state.json";
  Harness h;
  auto app = AppState::load(path, h.options());
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  ASSERT_TRUE(app->pin_model("m").ok());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto doc = read_state_document(*read_file(path), 0);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->guard_defaults_version, 1u);
  EXPECT_EQ(doc->llama_tuning_defaults_version, 1u);
  // Only the state file is left behind: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(RealDiskWriter, ReportsEachStepThatFails) {
  TempDir dir;
  RealDiskWriter writer;
  write_file(dir.path / "plain-file", "x");
  auto no_dir = writer.write(dir.path / "plain-file" / "state.json", "{}");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "couldn't create state dir: Not a directory");

  // A non-empty directory where the state file should be cannot be replaced; the temporary file goes.
  std::filesystem::create_directories(dir.path / "state.json" / "x");
  auto no_rename = writer.write(dir.path / "state.json", "{}");
  ASSERT_FALSE(no_rename.ok());
  EXPECT_TRUE(no_rename.error().starts_with("couldn't atomically replace state file: ")) << no_rename.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path / (".state.json.tmp-" + std::to_string(::getpid()))));

  // A temporary file left behind by a failed write is truncated and reused by the next one.
  const auto leftover = dir.path / (".other.json.tmp-" + std::to_string(::getpid()));
  write_file(leftover, std::string(4096, 'x'));
  ASSERT_TRUE(writer.write(dir.path / "other.json", "exact bytes").ok());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(read_file(dir.path / "other.json"), std::optional<std::string>("exact bytes"));
  ASSERT_TRUE(writer.write(dir.path / "other.json", "new").ok());
  EXPECT_EQ(read_file(dir.path / "other.json"), std::optional<std::string>("new"));
}

}  // namespace
}  // namespace zv
