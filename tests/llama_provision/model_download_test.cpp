// A vision projector that several models share, kept once by its content digest: set-ups of two models that
// reach it at the same moment fetch it once, one after the other, and a set-up waiting its turn can be cancelled.
#include "llama_provision/model_download.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "log/log.hpp"
#include "models/catalog_index.hpp"
#include "provision_fixture.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace zv::llama_provision {
namespace {

namespace asio = boost::asio;

class SharedProjector : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.put_file("/org/a/resolve/main/proj.gguf", projector);
    hub.put_file("/org/b/resolve/main/proj.gguf", projector);
    hub.put_file("/org/c/resolve/main/proj.gguf", projector);
    for (const auto& id : {"zv-share-a", "zv-share-b", "zv-share-c"}) {
      fs::create_directories(data / "models" / id);
      std::ofstream(data / "models" / id / "w.gguf") << "weights already here";
    }
  }

  // A model of its own repository whose projector is the shared one.
  models::LlamaModelSpec spec(const std::string& id, const std::string& repo) const {
    models::LlamaModelSpec s = testing::gguf();
    s.id = id;
    s.repo_id = repo;
    s.gguf_filename = "w.gguf";
    s.size_bytes = 20;
    s.mmproj_filename = "proj.gguf";
    s.mmproj_sha256 = digest;
    s.drafter.reset();
    return s;
  }

  DownloadContext context(const std::string& id) {
    return DownloadContext{.provisioner = provisioner,
                           .data_dir = data,
                           .hub_base_url = hub.base_url(),
                           .log = log,
                           .cancel = provisioner->register_cancel_flag(id),
                           .cancel_signal = provisioner->cancel_signal(id),
                           .blocking_pool = pool.get_executor()};
  }

  std::future<Status> start(const models::LlamaModelSpec& s) {
    return asio::co_spawn(io, step_download_files(context(s.id), s), asio::use_future);
  }

  testing::StandInHub hub;
  testing::TempDir dir;
  fs::path data = dir.path / "data";
  std::string projector = file_bytes(2'000'000, 3);
  std::string digest = sha256_hex(projector);
  fs::path shared = models::shared_asset_path(data, digest, "proj.gguf");
  std::shared_ptr<LlamaProvisioner> provisioner = std::make_shared<LlamaProvisioner>();
  std::shared_ptr<log::LogStore> log = std::make_shared<log::LogStore>();
  asio::thread_pool pool{4};
  asio::io_context io;
};

TEST_F(SharedProjector, TwoSetUpsAtOnceFetchItOnceAndAWaitingOneCanBeCancelled) {
  auto guard = asio::make_work_guard(io);
  std::thread runner([this] { io.run(); });
  const auto a = spec("zv-share-a", "org/a");
  const auto b = spec("zv-share-b", "org/b");
  const auto c = spec("zv-share-c", "org/c");

  // The first set-up holds the shared file, its body stalled half-way.
  hub.push_fault("/org/a/resolve/main/proj.gguf", {testing::HubFault::Kind::stall_after, 0, 1'000'000});
  auto first = start(a);
  ASSERT_TRUE(hub.wait_for_stalls(1, 30'000));
  auto second = start(b);
  auto third = start(c);
  auto& locks = provisioner->shared_asset_locks();
  ASSERT_TRUE(testing::wait_until([&] { return locks.waiting(shared.string()) == 2; }));

  // Cancelling a set-up that waits for its turn ends it at once; the one holding the file goes on.
  ASSERT_TRUE(provisioner->cancel_download("zv-share-c"));
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  const auto cancelled = third.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Setup was cancelled.");
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  // The stalled body ends cut short; the holder resumes it and the waiting one finds the finished copy.
  hub.release_stalls();
  const auto first_done = first.get();
  const auto second_done = second.get();
  EXPECT_TRUE(first_done) << (first_done ? "" : first_done.error());
  EXPECT_TRUE(second_done) << (second_done ? "" : second_done.error());
  EXPECT_EQ(read_file(shared), projector);
  EXPECT_FALSE(fs::exists(fs::path(shared.string() + ".partial")));
  for (const auto* s : {&a, &b}) {
    const auto verified = step_verify(*provisioner, *s, data, hub.base_url());
    EXPECT_TRUE(verified) << (verified ? "" : verified.error());
  }

  const auto gets = hub.requests_for("/org/a/resolve/main/proj.gguf");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].header("range"), "bytes=1000000-");
  EXPECT_TRUE(hub.requests_for("/org/b/resolve/main/proj.gguf").empty());
  EXPECT_TRUE(hub.requests_for("/org/c/resolve/main/proj.gguf").empty());
  EXPECT_EQ(locks.key_count(), 0u);

  guard.reset();
  runner.join();
}

// Built-in rows name "mmproj-F16.gguf" in table order: one with the shared digest, one of another model (other
// content under the same name), one more with the shared digest.
TEST_F(SharedProjector, AnOlderCopyIsAdoptedOnlyWhenItsContentMatchesAndAFetchedOneIsChecked) {
  const fs::path first_row = data / "models" / "qwen3.6-27b-ud-q4-k-xl-gguf" / "mmproj-F16.gguf";
  const fs::path other_model = data / "models" / "mtp-qwen3.6-35b-a3b-gguf" / "mmproj-F16.gguf";
  const fs::path matching = data / "models" / "qwen3.6-27b-q3-k-m-gguf" / "mmproj-F16.gguf";
  EXPECT_EQ(legacy_candidate_paths_for("mmproj-F16.gguf", data),
            (std::vector<fs::path>{first_row, other_model, matching}));
  fs::create_directories(other_model.parent_path());
  fs::create_directories(matching.parent_path());
  std::ofstream(other_model, std::ios::binary) << file_bytes(1000, 9);
  std::ofstream(matching, std::ios::binary) << projector;

  auto s = spec("zv-share-a", "org/a");
  s.mmproj_filename = "mmproj-F16.gguf";
  auto migrated = asio::co_spawn(io, step_download_files(context(s.id), s), asio::use_future);
  io.run();
  const auto done = migrated.get();
  ASSERT_TRUE(done) << done.error();
  const auto shared_copy = models::shared_asset_path(data, digest, "mmproj-F16.gguf");
  EXPECT_TRUE(fs::equivalent(shared_copy, matching));  // a hard link to the matching copy, which stays
  EXPECT_EQ(read_file(other_model), file_bytes(1000, 9));
  EXPECT_TRUE(hub.requests_for("/org/a/resolve/main/mmproj-F16.gguf").empty());
  const auto entries = log->list();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().summary, "Migrated " + matching.string() + " -> " + shared_copy.string() +
                                         " (real content match verified \u2014 no re-download)");
  EXPECT_EQ(entries.front().status, "ok");

  // A projector the hub serves with other content than the catalog's digest is not kept.
  auto wrong = spec("zv-share-b", "org/b");
  wrong.mmproj_sha256 = sha256_hex("other bytes");
  io.restart();
  auto refused = asio::co_spawn(io, step_download_files(context(wrong.id), wrong), asio::use_future);
  io.run();
  const auto out = refused.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "downloaded shared asset proj.gguf didn't match its expected content_sha256 (got " + digest +
                             ", expected " + *wrong.mmproj_sha256 +
                             ") \u2014 refusing to keep it; try again, or report this if it persists");
  const auto refused_path = models::shared_asset_path(data, *wrong.mmproj_sha256, "proj.gguf");
  EXPECT_FALSE(fs::exists(refused_path));
  EXPECT_FALSE(fs::exists(fs::path(refused_path.string() + ".partial")));
}

}  // namespace
}  // namespace zv::llama_provision
