/*
 * The checks run on directory trees that the tests write themselves, with empty package files and
 * no real interpreter. dflash_prerequisites looks at the drafter's weights first and at the
 * model's environment second, and its optional path tells the two apart. While weights are lacking
 * it names the drafter directory, with just the packages lacking it names nothing, and when Ready
 * it names the directory again.
 */
#include "mlx_provision/dflash_install.hpp"

#include "mlx_provision_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zv::mlx_provision {
namespace {

using Kind = DflashPrerequisites::Kind;

// Passing record as false leaves a package directory and its dist-info without RECORD, which must
// not count as installed.
void install_package(const fs::path& site, const std::string& name, const std::string& dist_info, bool record) {
  write_file(site / name / "__init__.py", "");
  fs::create_directories(site / dist_info);
  if (record) write_file(site / dist_info / "RECORD", "");
}

TEST(DflashPrerequisites, FollowTheDrafterWeightsThenThePackages) {
  testing::TempDir dir;
  const auto base = dir.path / "python-env";
  const auto& dflash = *models::mlx_catalog::find_spec("qwen3.6-27b-4bit");
  const auto drafter = *drafter_dir(base, *dflash.drafter);
  EXPECT_EQ(dflash_prerequisites(base, *models::mlx_catalog::find_spec("qwen3.6-35b-a3b-mxfp4")).kind,
            Kind::NotApplicable);  // an MTP drafter
  EXPECT_EQ(dflash_prerequisites(base, *models::mlx_catalog::find_spec("gemma-4-26b-a4b-qat-4bit")).kind,
            Kind::NotApplicable);

  EXPECT_EQ(dflash_prerequisites(base, dflash), (DflashPrerequisites{Kind::Missing, drafter}));
  write_file(drafter / "model.safetensors", "w");
  EXPECT_EQ(dflash_prerequisites(base, dflash), (DflashPrerequisites{Kind::Missing, drafter}));  // no config.json
  write_file(drafter / "config.json", "{}");
  // The weights are complete now, so Missing without a path means that the packages are what is
  // left to install.
  EXPECT_EQ(dflash_prerequisites(base, dflash), (DflashPrerequisites{Kind::Missing, std::nullopt}));

  const auto site = venv_path(base, dflash) / "lib/python3.13/site-packages";
  install_package(site, "dflash_mlx", "dflash_mlx-0.1.dist-info", false);
  install_package(site, "mlx_lm", "mlx_lm-0.1.dist-info", true);
  EXPECT_EQ(dflash_prerequisites(base, dflash).kind, Kind::Missing);  // no RECORD for dflash_mlx
  write_file(site / "dflash_mlx-0.1.dist-info/RECORD", "");
  EXPECT_EQ(dflash_prerequisites(base, dflash), (DflashPrerequisites{Kind::Ready, drafter}));
}

TEST(DflashPrerequisites, APackageCountsOnlyWithItsOwnMetadata) {
  testing::TempDir dir;
  const auto venv = dir.path / "venv";
  const auto site12 = venv / "lib/python3.12/site-packages";
  install_package(site12, "dflash_mlx", "dflash_mlx-0.1.dist-info", true);
  // The name mlx_lm_extra begins with mlx_lm but belongs to another distribution, so matching on
  // the bare prefix would accept the wrong metadata.
  install_package(site12, "mlx_lm", "mlx_lm_extra-1.0.dist-info", true);
  EXPECT_FALSE(package_fully_installed(site12, "mlx_lm"));
  EXPECT_FALSE(venv_has_dflash_mlx(venv));
  const auto site13 = venv / "lib/python3.13/site-packages";
  install_package(site13, "dflash_mlx", "dflash_mlx-0.2.dist-info", true);
  install_package(site13, "mlx_lm", "mlx_lm-0.1.dist-info", true);
  // The 3.12 directory is still incomplete, so one site-packages directory holding both packages
  // is enough.
  EXPECT_TRUE(venv_has_dflash_mlx(venv));
  EXPECT_FALSE(venv_has_dflash_mlx(dir.path / "nowhere"));
}

}  // namespace
}  // namespace zv::mlx_provision
