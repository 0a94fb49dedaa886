/*
 * Exercises the in-memory record of each model's set-up: its status, its claim and its version
 * drift. Status and claim are separate, so a step can be set without a claim, and finishing a
 * claim leaves the status alone. A set-up takes the claim, moves through steps and ends in done or
 * failed, and the restore guard undoes such a run when it goes out of scope. Each test has its own
 * provisioner, so nothing carries over.
 */
#include "mlx_provision/provisioner.hpp"

#include <gtest/gtest.h>

namespace zv::mlx_provision {
namespace {

TEST(MlxProvisioner, UpdatesNeedAnEntryAndSetStepKeepsOnlyTheVersion) {
  MlxProvisioner p;
  EXPECT_EQ(json::dump(to_json(p.status("m"))),
            R"({"bytes_downloaded":null,"bytes_total":null,"current_asset":null,"error":null,)"
            R"("installed_mlx_vlm_version":null,"step":"idle"})");
  // With no entry for the model, these three updates are dropped rather than creating one.
  p.set_download_progress("m", 1, 2);
  p.set_current_asset("m", "model");
  p.set_installed_version("m", "0.6.17");
  EXPECT_EQ(to_json(p.status("m")), to_json(ProvisionStatus{}));

  p.set_step("m", ProvisionStep::downloading_model);
  p.set_download_progress("m", 5, 9);
  p.set_current_asset("m", "drafter");
  p.set_installed_version("m", "0.6.17");
  // Failing keeps the progress and asset, so the status still shows how far the run got.
  p.set_failed("m", "boom");
  auto s = p.status("m");
  EXPECT_EQ(s.step, ProvisionStep::failed);
  EXPECT_EQ(s.bytes_downloaded, 5u);
  EXPECT_EQ(s.current_asset, "drafter");
  // A new step clears progress, asset and error; the installed version alone survives.
  p.set_step("m", ProvisionStep::verifying);
  s = p.status("m");
  EXPECT_EQ(json::dump(to_json(s)), R"({"bytes_downloaded":null,"bytes_total":null,"current_asset":null,"error":null,)"
                                    R"("installed_mlx_vlm_version":"0.6.17","step":"verifying"})");

  // Unlike the updates above, a failure creates the entry if there is none.
  p.set_failed("never-seen", "why");
  EXPECT_EQ(p.status("never-seen").step, ProvisionStep::failed);
  EXPECT_EQ(p.status("never-seen").error, "why");
  EXPECT_EQ(p.status("never-seen").bytes_total, std::nullopt);
}

TEST(MlxProvisioner, ClaimsExcludeUntilFinishedAndRepairClaimsSetTheStep) {
  MlxProvisioner p;
  EXPECT_TRUE(p.try_start("m"));
  EXPECT_FALSE(p.try_start("m"));
  EXPECT_FALSE(p.claim_for_repair("m"));
  p.finish("m");
  // Finishing a model that is no longer claimed does no harm.
  p.finish("m");
  p.set_failed("m", "old failure");
  EXPECT_TRUE(p.claim_for_repair("m"));
  EXPECT_EQ(p.status("m").step, ProvisionStep::checking_uv);
  // Releasing reports done, not the old failure: the repair claim had already replaced that
  // status.
  p.release_repair_claim("m");
  EXPECT_EQ(p.status("m").step, ProvisionStep::done);
  EXPECT_EQ(p.status("m").error, std::nullopt);
  EXPECT_TRUE(p.try_start("m"));
}

TEST(MlxProvisioner, DriftComparesWithThePinnedVersionExactly) {
  MlxProvisioner p;
  EXPECT_FALSE(p.venv_drift("m"));
  p.set_step("m", ProvisionStep::done);
  p.set_installed_version("m", "");
  EXPECT_FALSE(p.venv_drift("m"));
  // 0.6.170 begins with the pinned 0.6.17, so comparing by prefix would miss this drift.
  for (const auto& [version, drifted] :
       std::vector<std::pair<std::string, bool>>{{"0.6.17", false}, {"0.6.16", true}, {"0.6.170", true}}) {
    p.set_installed_version("m", version);
    const auto drift = p.venv_drift("m");
    ASSERT_TRUE(drift);
    EXPECT_EQ(drift->drifted, drifted) << version;
    EXPECT_EQ(json::dump(to_json(*drift)), R"({"drifted":)" + std::string(drifted ? "true" : "false") +
                                               R"(,"expected":"0.6.17","installed":")" + version + R"("})");
  }
}

TEST(MlxProvisioner, TheRestoreGuardBringsBackAFailureAndReleasesTheClaim) {
  MlxProvisioner p;
  p.set_step("m", ProvisionStep::done);
  p.set_installed_version("m", "0.6.17");
  p.set_failed("m", "last time");
  ASSERT_TRUE(p.try_start("m"));
  {
    // The guard must exist before the first set_step, which would otherwise wipe the failure it is
    // to bring back.
    RestoreProvisionStatusOnDrop guard(p, "m");
    p.set_step("m", ProvisionStep::downloading_model);
    p.set_current_asset("m", "drafter");
    p.set_download_progress("m", 1, 2);
  }
  const auto s = p.status("m");
  EXPECT_EQ(s.step, ProvisionStep::failed);
  EXPECT_EQ(s.error, "last time");
  EXPECT_EQ(s.installed_mlx_vlm_version, "0.6.17");
  EXPECT_EQ(s.current_asset, std::nullopt);
  EXPECT_TRUE(p.try_start("m"));
}

}  // namespace
}  // namespace zv::mlx_provision
