// The updater's rules without a gateway: versions and their order, the manifest reader, the check endpoint,
// minisign signatures and the executable's replacement.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "update/executable_installer.hpp"
#include "update/minisign.hpp"
#include "update/minisign_signer.hpp"
#include "update/semver.hpp"
#include "update/update_client.hpp"
#include "update/update_manifest.hpp"

namespace zv::testing {
namespace {

using update::parse_release_version;
using update::parse_semver;

// Checks the updater's building blocks by calling them directly, with no server running. Version
// strings, manifests, date-times, check URLs and client settings are pure inputs with expected
// results, mostly held in tables of cases. Signatures are made on the spot with fresh key pairs,
// and executables are replaced inside a temporary directory, so the tests share no state and can
// run in any order. Refusals are largely compared by their full error text, so rewording a message
// in the updater means changing the expectation here as well.
TEST(SemVerTest, ParsesOnlySemanticVersions) {
  // The last entry is 2^64 - 1, the largest value an unsigned 64-bit number holds, so the parser
  // must take the whole range. "1.0.0-0.3.7" is accepted because a lone 0 is not a leading zero.
  for (const char* good : {"0.7.2", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    auto v = parse_semver(good);
    ASSERT_TRUE(v.ok()) << good;
    // The round trip must give back the same text, which shows that pre-release and build parts
    // survive parsing unchanged.
    EXPECT_EQ(v->to_string(), good);
  }
  // The last entry is one above the largest 64-bit value and must be refused, not wrapped round to
  // 0. "1.2.3-01" fails for the leading zero of a numeric identifier, "1.2.3-a..b" for the empty
  // identifier between the dots.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "1.2.3-a_b", " 1.2.3", "v1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
  // The release parser strips leading lower-case v's, here two of them, while an upper-case V is
  // refused. The strict parser above refuses even a single v.
  EXPECT_EQ(parse_release_version("vv1.2.3")->to_string(), "1.2.3");
  EXPECT_FALSE(parse_release_version("V1.2.3").ok());
  EXPECT_EQ(parse_semver("1.2").error(), "\"1.2\" is not a semantic version");
}

TEST(SemVerTest, PrecedenceFollowsTheRules) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  // Comparing neighbours is enough, as the order is transitive. The pairs are picked to catch
  // plain text comparison: beta.2 must come before beta.11 and 1.1.0 before 1.10.0. Also, a
  // numeric identifier ranks below a word (alpha.1 before alpha.beta), and a release ranks above
  // its own release candidate.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(*parse_semver(ordered[i]), *parse_semver(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) << "build metadata takes no part";
}

// Only adds the braces. The caller supplies the commas, which is why several cases end their first
// part with one before the package members are appended.
std::string manifest(const std::string& members) { return "{" + members + "}"; }

TEST(UpdateManifestTest, ReadsWhatTheUpdaterAccepts) {
  // Members without braces, so the same text can stand at the top level of a manifest or inside a
  // platform entry.
  const std::string pkg = R"("url":"https://dl.example/z","signature":"c2ln")";
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  for (const Case& c : {
           // The accepted bodies cover the three places a package can stand: at the top level,
           // under the plain platform key, and under the "-bin" key. The third body holds both
           // platform keys with different URLs, so the shared expectations below also prove which
           // one wins.
           Case{manifest(R"("version":"v0.8.0","notes":"n","pub_date":"2024-02-29T10:00:00.5+01:00",)" + pkg), ""},
           Case{manifest(R"("version":"0.8.0","platforms":{"linux-x86_64":{)" + pkg + "}}"), ""},
           Case{manifest(R"("version":"0.8.0","platforms":{"linux-x86_64-bin":{)" + pkg +
                         R"(},"linux-x86_64":{"url":"https://other.example/","signature":"x"}})"),
                ""},
           Case{manifest(R"("version":"0.8.0","signature":"c2ln")"),
                "the `url` field was not set on the updater response"},
           Case{manifest(R"("version":"0.8.0","url":"https://dl.example/z")"),
                "the `signature` field was not set on the updater response"},
           Case{manifest(R"("version":"0.8.0","platforms":{"darwin-x86_64":{)" + pkg + "}}"),
                "the platform `linux-x86_64-bin` or `linux-x86_64` was not found in the response `platforms` object"},
           Case{manifest(R"("version":"0.8.0","platforms":{"linux-x86_64":{"url":"https://dl.example/z"}})"),
                "couldn't read the update manifest: missing field `signature`"},
           Case{manifest(R"("version":"0.8",)" + pkg),
                "the update manifest's version is refused: \"0.8\" is not a semantic version"},
           Case{manifest(pkg), "couldn't read the update manifest: missing field `version`"},
           Case{manifest(R"("version":"0.8.0","pub_date":"2024-02-30T10:00:00Z",)" + pkg),
                "the update manifest's pub_date \"2024-02-30T10:00:00Z\" is not an RFC 3339 date-time"},
           Case{manifest(R"("version":"0.8.0","url":"file:///etc/passwd","signature":"c2ln")"),
                "the update manifest's package URL \"file:///etc/passwd\" is not an http or https URL"},
           Case{"[]", "couldn't read the update manifest: invalid type: sequence, expected struct ManifestDocument"},
       }) {
    SCOPED_TRACE(c.body);
    auto offer = update::read_update_manifest(c.body, "linux", "x86_64");
    if (c.error.empty()) {
      // Stops the test here on a refusal, since the lines below read the offer's value.
      ASSERT_TRUE(offer.ok()) << offer.error();
      // The first case writes "v0.8.0", so this also shows that the manifest reader drops the
      // prefix.
      EXPECT_EQ(offer->version.to_string(), "0.8.0");
      EXPECT_EQ(offer->url, "https://dl.example/z") << "the installer's own key comes first";
      EXPECT_EQ(offer->signature, "c2ln");
    } else {
      ASSERT_FALSE(offer.ok());
      EXPECT_EQ(offer.error(), c.error);
    }
  }
}

TEST(UpdateManifestTest, Rfc3339DateTimes) {
  // Covers the less usual valid forms: second 60 for a leap second, lower-case t and z, and an
  // offset of up to 23:59. 2000 is a leap year because it is divisible by 400.
  for (const char* good : {"1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00", "1990-12-31T23:59:60Z",
                           "2000-02-29t00:00:00z", "2024-01-01T00:00:00+23:59"}) {
    EXPECT_TRUE(update::is_rfc3339_date_time(good)) << good;
  }
  // 1900 is divisible by 100 but not by 400, so it has no 29 February. The other entries break one
  // rule at a time, such as hour 24, a missing offset, a fraction without digits or an offset
  // without its colon.
  for (const char* bad : {"", "2024-01-01", "2024-01-01 00:00:00Z", "1900-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00+01:60"}) {
    EXPECT_FALSE(update::is_rfc3339_date_time(bad)) << bad;
  }
}

TEST(UpdateClientTest, EndpointFillsItsPlaceholdersPercentEncoded) {
  EXPECT_EQ(update::check_endpoint_url("https://u.example", "linux", "x86_64", "0.7.2"),
            "https://u.example/check-update/linux/x86_64/0.7.2");
  // A slash inside a value becomes %2F, so it cannot add a path segment, and the plus sign before
  // build metadata becomes %2B. Dots and hyphens stay as they are.
  EXPECT_EQ(update::check_endpoint_url("http://127.0.0.1:9", "li nux", "x/86", "1.0.0-rc.1+b.2"),
            "http://127.0.0.1:9/check-update/li%20nux/x%2F86/1.0.0-rc.1%2Bb.2");
}

TEST(UpdateClientTest, RefusesSettingsItCannotWorkWith) {
  MinisignSigner signer;
  update::UpdaterSettings settings{.service_url = "http://127.0.0.1:9", .public_key = signer.public_key_file()};
  // The untouched settings must be accepted first. The cases below each spoil one thing, so their
  // errors can be put down to that change alone.
  EXPECT_TRUE(update::UpdateClient::build(settings, "0.7.2").ok());
  EXPECT_EQ(update::UpdateClient::build(settings, "0.7").error(),
            "the running version is refused: \"0.7\" is not a semantic version");
  auto no_key = settings;
  no_key.public_key.clear();
  EXPECT_EQ(update::UpdateClient::build(no_key, "0.7.2").error(), "no update public key is configured");
  auto no_service = settings;
  no_service.service_url.clear();
  EXPECT_EQ(update::UpdateClient::build(no_service, "0.7.2").error(), "no update-service address is configured");
  auto bad_key = settings;
  // The outer Base64 is valid and only the key line inside the decoded text is not, so the error
  // has to come from the second decoding step.
  bad_key.public_key = to_base64("untrusted comment: x\nnot base64!\n");
  EXPECT_EQ(update::UpdateClient::build(bad_key, "0.7.2").error(),
            "the update public key's key line is not valid Base64");
}

TEST(MinisignTest, VerifiesOnlyTheSignedPackageUnderTheConfiguredKey) {
  MinisignSigner signer;
  MinisignSigner stranger;
  const std::string package = "new executable bytes";
  const std::string key = signer.public_key_file();
  // The key line encodes 2 + 8 + 32 = 42 bytes as 56 characters. With the 39-character comment,
  // the 16 hex digits of the key id and two newlines the file has 113 bytes, and Base64 of 113
  // bytes is 38 groups of 4, or 152 characters.
  EXPECT_EQ(key.size(), 152u) << "the shipped form: Base64 of the public key file";
  EXPECT_TRUE(update::verify_minisign(package, signer.sign(package), key).ok());
  EXPECT_TRUE(update::verify_minisign(package, signer.sign(package, false), key).ok()) << "legacy, unhashed";
  struct Case {
    std::string message;
    std::string signature;
    std::string error;
  };
  // A signature file whose trusted comment was swapped for another.
  std::string decoded = "untrusted comment: x\n";
  {
    // The Base64 text is longer than what it decodes to, so its length is a large enough buffer.
    // The string is cut to the decoded length afterwards.
    std::string file(signer.sign(package).size(), '\0');
    std::size_t length = 0;
    const std::string sig = signer.sign(package);
    sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), sig.data(), sig.size(), nullptr,
                      &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    file.resize(length);
    // The search starts on the second line because "untrusted comment: " itself contains "trusted
    // comment: ". From position 0 it would match inside the first line.
    const auto at = file.find("trusted comment: ", file.find('\n') + 1);
    // Replaces just the comment line and keeps both signatures. The package signature therefore
    // still matches, and the mismatch shows up in the second one, which covers the first signature
    // together with the trusted comment.
    decoded = file.substr(0, at) + "trusted comment: timestamp:1\tfile:other" + file.substr(file.find('\n', at));
  }
  // The cases fail at different stages: decoding, file layout, length, key id, package signature
  // and trusted comment. In the last one the lines are valid Base64 but give 2 bytes, where a
  // signature line needs 2 + 8 + 64 = 74.
  for (const Case& c : {
           Case{package + "!", signer.sign(package), "the update's signature does not match its package"},
           Case{package, stranger.sign(package),
                "the update was signed with another key than the configured update public key"},
           Case{package, to_base64(decoded), "the update signature's trusted comment does not match its signature"},
           Case{package, "", "the update signature is not a minisign signature file"},
           Case{package, "%%%", "the update signature is not valid Base64"},
           Case{package, to_base64("untrusted comment: x\nRWQ=\ntrusted comment: y\nRWQ=\n"),
                "the update signature has the wrong length"},
       }) {
    SCOPED_TRACE(c.error);
    auto verified = update::verify_minisign(c.message, c.signature, key);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), c.error);
  }
}

void write_file(const std::filesystem::path& path, const std::string& text, std::filesystem::perms perms) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode is set. Setting the mode explicitly keeps it independent of the umask.
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, perms);
}

TEST(ExecutableInstallerTest, ReplacesInOneStepAndKeepsThePreviousUntilTheNextStart) {
  TempDir dir;
  const auto exe = dir.path / "zorvane";
  const auto perms =
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec;
  write_file(exe, "old", perms);
  const auto previous = update::previous_executable_path(exe);
  // With a kept executable already present, the install has to drop "older" before "old" can take
  // its place.
  write_file(previous, "older", perms);
  ASSERT_TRUE(update::install_executable(exe, "new").ok());
  EXPECT_EQ(read_file(exe), "new");
  EXPECT_EQ(read_file(previous), "old") << "the replaced executable is kept, the one before it dropped";
  EXPECT_EQ(std::filesystem::status(exe).permissions(), perms) << "the replaced file's mode";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  // The two entries are the executable and the kept one. A staged file left over would make three.
  EXPECT_EQ(entries, 2u) << "nothing staged is left behind";
  // Stands for the next start of the program, which drops the kept executable and must leave the
  // installed one alone.
  update::remove_previous_executable(exe);
  EXPECT_FALSE(std::filesystem::exists(previous));
  EXPECT_EQ(read_file(exe), "new");
}

TEST(ExecutableInstallerTest, AFailedInstallLeavesTheExecutableAsItWas) {
  TempDir dir;
  const auto exe = dir.path / "zorvane";
  write_file(exe, "old", std::filesystem::perms::owner_all);
  // A kept executable that cannot be replaced stops the install before the new file is moved into place.
  std::filesystem::create_directories(update::previous_executable_path(exe) / "in-the-way");
  auto installed = update::install_executable(exe, "new");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "couldn't remove the executable kept by the last update, " +
                                   update::previous_executable_path(exe).string() + ": Is a directory");
  EXPECT_EQ(read_file(exe), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  // The two entries are the executable and the directory in the way. The iterator does not
  // descend, so the directory's own content is not counted.
  EXPECT_EQ(entries, 2u) << "the staged file is removed again";

  // The parent directory does not exist, so the install fails at its first step, writing the
  // staged file.
  const auto nowhere = dir.path / "missing" / "zorvane";
  EXPECT_EQ(update::install_executable(nowhere, "new").error(),
            "couldn't write the new executable beside " + nowhere.string() + ": No such file or directory");
}

}  // namespace
}  // namespace zv::testing
