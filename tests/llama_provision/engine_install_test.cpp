#include "llama_provision/engine_install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/llama/llama_server_manager.hpp"
#include "llama_provision/hub_transfer.hpp"
#include "log/log.hpp"
#include "provision_fixture.hpp"
#include "support/stand_in_hub.hpp"
#include "support/temp_dir.hpp"

namespace zv::llama_provision {
namespace {

namespace asio = boost::asio;

TEST(ArchiveListing, UnsafeNamesAndLinks) {
  struct Case {
    std::string listing;
    std::optional<std::string> unsafe;
  };
  // Only a path component that is exactly ".." counts, so "..x" and "x.." pass. The carriage
  // return of a CRLF listing is dropped first: "llama-b1/lib/..\r\n" is reported as
  // "llama-b1/lib/..".
  const Case names[] = {
      {"llama-b1/\nllama-b1/llama-server\n", std::nullopt},
      {"llama-b1/..x\nllama-b1/x..\r\n", std::nullopt},
      {"llama-b1/ok\nllama-b1/../x\n", "llama-b1/../x"},
      {"/usr/bin/x\n", "/usr/bin/x"},
      {"..\n", ".."},
      {"llama-b1/lib/..\r\n", "llama-b1/lib/.."},
  };
  for (const auto& c : names) EXPECT_EQ(first_unsafe_member(c.listing), c.unsafe) << c.listing;
  // The first letter of the mode decides whether a line is a link at all: l for a symbolic link, h
  // for a hard link. In "a -> b -> /etc" the listing can't tell where the name ends and the target
  // begins, so the line is refused. Here the whole line is reported, not just the name.
  const Case links[] = {
      {"lrwxrwxrwx root/root 0 2024-01-01 00:00 llama-b1/libx.so -> libx.so.1\n", std::nullopt},
      {"-rwxr-xr-x root/root 9 2024-01-01 00:00 llama-b1/a -> /etc\n", std::nullopt},  // a file named so
      {"lrwxrwxrwx root/root 0 2024-01-01 00:00 llama-b1/etc -> /etc\n",
       "lrwxrwxrwx root/root 0 2024-01-01 00:00 llama-b1/etc -> /etc"},
      {"lrwxrwxrwx root/root 0 2024-01-01 00:00 llama-b1/up -> ../../x\n",
       "lrwxrwxrwx root/root 0 2024-01-01 00:00 llama-b1/up -> ../../x"},
      {"lrwxrwxrwx root/root 0 2024-01-01 00:00 llama-b1/a -> b -> /etc\n",
       "lrwxrwxrwx root/root 0 2024-01-01 00:00 llama-b1/a -> b -> /etc"},
      {"hrw-r--r-- root/root 0 2024-01-01 00:00 llama-b1/h link to /etc/passwd\n",
       "hrw-r--r-- root/root 0 2024-01-01 00:00 llama-b1/h link to /etc/passwd"},
  };
  for (const auto& c : links) EXPECT_EQ(first_unsafe_link(c.listing), c.unsafe) << c.listing;
  // 10'971'089 bytes are 10.97 million, or 10.46 when divided by 1'048'576; the text must say 10,
  // so rounding up to 11 would fail.
  EXPECT_EQ(archive_size_text(10'971'089), "~10MB");
}

// Hands the result out through a pointer, because the detached spawn discards what a coroutine
// returns. The other arguments are taken by value and so live in the coroutine frame across each
// suspension; *out must outlive io.run().
asio::awaitable<void> drive(std::optional<Result<fs::path>>* out, fs::path data, models::LlamaEngineBuild build,
                            std::shared_ptr<log::LogStore> log, asio::any_io_executor pool,
                            EngineInstallOptions options) {
  out->emplace(co_await provision_llama_engine(data, build, log, pool, options));
}

class EngineInstall : public ::testing::Test {
 protected:
  testing::StandInHub hub;
  testing::TempDir dir;
  std::shared_ptr<log::LogStore> log = std::make_shared<log::LogStore>();
  fs::path data() const { return dir.path / "data"; }

  models::LlamaEngineBuild build(const std::string& archive_bytes, const std::string& name = "llama-b777-x64.tar.gz") {
    // Digest and size are taken from the same bytes that go on the hub, so an unaltered record
    // passes verification.
    hub.put_file("/releases/" + name, archive_bytes);
    return {"b777", hub.base_url() + "/releases", std::nullopt,
            models::EngineAsset{name, sha256_hex(archive_bytes), archive_bytes.size()}};
  }

  // Runs one install synchronously. The slot is given explicitly, and its default is the one that
  // build fills in, so the outcome doesn't depend on the machine running the test.
  Result<fs::path> install(const models::LlamaEngineBuild& b,
                           EngineArchiveSlot slot = EngineArchiveSlot::macos_x86_64) {
    asio::io_context io;
    asio::thread_pool pool(1);
    EngineInstallOptions options{.slot = slot};
    std::optional<Result<fs::path>> out;
    asio::co_spawn(io, drive(&out, data(), b, log, pool.get_executor(), options), asio::detached);
    // Returns when the io_context has no work left, by which time drive has filled out; only then
    // may the pool be joined and out be read.
    io.run();
    pool.join();
    return std::move(*out);
  }
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& e : log->list()) out.push_back(e.summary);
    return out;
  }
};

TEST_F(EngineInstall, InstallsTheReleaseDirectoryOnceAndSwapsItIntoPlace) {
  const auto b = build(make_release_archive(dir.path, "llama-b777", "echo engine"));
  auto installed = install(b);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, engine::llama::managed_engine_binary_path(data(), b));
  EXPECT_EQ(::access(installed->c_str(), X_OK), 0);
  EXPECT_FALSE(fs::exists(managed_engine_dir(data(), b) / (".extract-tmp-" + std::to_string(::getpid()))));
  // The log lists the newest entry first, so the finish stands before the start. The tiny archive
  // shows as ~0MB.
  EXPECT_EQ(summaries(), (std::vector<std::string>{"RIZE Viraro ('b777') downloaded and verified \u2014 ready.",
                                                   "Downloading the RIZE Viraro ('b777', one-time, ~0MB)\u2026"}));
  // The second install must find the binary on disk: it sends no request and adds no log line.
  const auto requests = hub.requests().size();
  ASSERT_TRUE(install(b));
  EXPECT_EQ(hub.requests().size(), requests);
  EXPECT_EQ(summaries().size(), 2u);
  // No archive for this machine: refused even with the binary on disk.
  EXPECT_EQ(install(b, EngineArchiveSlot::none).error(),
            "Zorvane doesn't yet manage the 'b777' RIZE Viraro build on this OS/architecture.");
}

TEST_F(EngineInstall, RefusalsLeaveNoWorkDirectoryAndNoRelease) {
  struct Case {
    const char* name;
    // A function and not a finished record, because the archives share one default name on the
    // hub; each case puts its bytes there right before its own install.
    std::function<models::LlamaEngineBuild()> make;
    std::string expected;
  };
  // Packed once: an archive holds its members' times, so a second packing may differ.
  const auto good = make_release_archive(dir.path, "llama-b777", "true");
  const Case cases[] = {
      {"digest",
       [&] {
         // The record is altered after the archive was put on the hub, so the download itself
         // succeeds and the digest check is what refuses it.
         auto b = build(good);
         b.macos_x86_64->sha256 = std::string(64, '0');
         return b;
       },
       "the downloaded RIZE Viraro didn't match its expected checksum (got " + sha256_hex(good) + ", expected " +
           std::string(64, '0') + ") \u2014 refusing to run it; try again, or report this if it persists"},
      {"layout", [&] { return build(make_release_archive(dir.path, "llama-b999", "true")); },
       "the extracted RIZE Viraro archive didn't contain the expected engine binary \u2014 the release layout may have "
       "changed"},
      {"absolute link",
       [&] { return build(make_release_archive(dir.path, "llama-b777", "true", "ln -s /etc llama-b777/etc")); },
       "the downloaded RIZE Viraro archive contains an unsafe path ("},
      {"missing",
       [&] {
         auto b = build("x");
         // The hub holds "x" under the default name, and the record now asks for another one,
         // hence the 404.
         b.macos_x86_64->filename = "absent.tar.gz";
         return b;
       },
       "couldn't download the RIZE Viraro \u2014 server returned 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto out = install(c.make());
    ASSERT_FALSE(out) << c.name;
    // Only the beginning is compared, so a case may stop early, as "unsafe path (" does before the
    // offending line.
    EXPECT_EQ(out.error().substr(0, c.expected.size()), c.expected) << c.name << ": " << out.error();
    std::error_code ec;
    // The cases share one data directory, so a release or work directory left by one would also be
    // there for the next. The error_code overload keeps exists from throwing.
    EXPECT_FALSE(fs::exists(data() / "llama-engine" / "b777" / "llama-b777", ec)) << c.name;
    EXPECT_FALSE(fs::exists(data() / "llama-engine" / "b777" / (".extract-tmp-" + std::to_string(::getpid())), ec))
        << c.name;
  }
}

}  // namespace
}  // namespace zv::llama_provision
