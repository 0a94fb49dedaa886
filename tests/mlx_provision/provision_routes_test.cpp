/*
 * Drives the MLX set-up routes over HTTP against a gateway whose engine states the test sets. Each
 * test first calls start_provisioning, which waits for start-up detection to finish, and then
 * checks replies and, for deletion, the disk and the log lines. Where a test needs a claimed model
 * or a known version, it reaches behind the routes to the provisioner or the calibrator instead of
 * running a set-up. Installs are plain files written where the layout functions point, so no
 * package manager or download is needed.
 */
#include "mlx_provision/provision_routes.hpp"

#include "../models/manifest_fixtures.hpp"
#include "calibration/calibrator.hpp"
#include "calibration/kv_bytes_per_token.hpp"
#include "context/app_ctx.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "mlx_provision/install_detection.hpp"
#include "mlx_provision_fixture.hpp"
#include "models/catalog_index.hpp"
#include "support/wait_until.hpp"

namespace zv::mlx_provision {
namespace {

// The id must name a catalog row, since the lookup result is dereferenced without a test.
const models::MlxModelSpec& row(std::string_view id) { return *models::mlx_catalog::find_spec(id); }

// The query is parsed before the key is checked, and the key is checked before the model is looked
// up. The first case has neither query nor key and gets 400; the repair of x without a key gets
// 401 rather than 404; a keyed request for an unknown model gets 404. The cancel of a known, idle
// model passes all three checks and is refused for its state with 409.
TEST_F(MlxProvisionGateway, RoutesRefuseBadQueriesKeysAndModelsInThatOrder) {
  start_provisioning();
  const std::string idle = models::MLX_CATALOG[3].id;
  const std::vector<testing::RouteCase> cases = {
      {"POST", "/api/mlx/provision", false, 400, "Failed to deserialize query string: missing field `model_id`"},
      {"DELETE", "/api/mlx/provision?model_id=a&model_id=b", true, 400,
       "Failed to deserialize query string: duplicate field `model_id`"},
      {"GET", "/api/mlx/provision/status?model_id=%zz", true, 400,
       "Failed to deserialize query string: invalid percent-encoding"},
      {"POST", "/api/mlx/provision/repair?model_id=x", false, 401, ""},
      {"POST", "/api/mlx/provision/cancel?model_id=nope", true, 404,
       R"({"error":"'nope' is not a real MLX catalog entry"})"},
      {"GET", "/api/mlx/provision/status?model_id=..%2F..%2Fetc", true, 404,
       R"({"error":"'../../etc' is not a real MLX catalog entry"})"},
      {"POST", "/api/mlx/provision/cancel?model_id=" + idle, true, 409,
       R"({"error":"Nothing to cancel right now \u2014 cancellation is only available while the model is actively downloading."})"},
      {"GET", "/api/mlx/catalog", false, 401, ""},
  };
  expect_replies(cases);
}

// The empty fields are reported as null, but venv_drift is left out altogether, as there is no
// installed version to compare.
TEST_F(MlxProvisionGateway, StatusOfANeverInstalledModelHasEveryKeyAndNoDrift) {
  start_provisioning();
  const auto reply = call("GET", "/api/mlx/provision/status", "qwen3-vl-2b-instruct-4bit");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"bytes_downloaded":null,"bytes_total":null,"current_asset":null,"error":null,)"
                        R"("installed_mlx_vlm_version":null,"step":"idle"})");
}

TEST_F(MlxProvisionGateway, StatusCarriesDriftOnceAVersionIsKnown) {
  start_provisioning();
  const std::string id = "qwen3-vl-2b-instruct-4bit";
  // Held, so start-up detection leaves the model alone.
  ASSERT_TRUE(testing::wait_until([&] { return provisioning->provisioner->try_start(id); }));
  // The step goes first, because a version set on a model that has no entry yet is dropped.
  provisioning->provisioner->set_step(id, ProvisionStep::done);
  provisioning->provisioner->set_installed_version(id, "0.6.16");
  auto status = status_of(id);
  EXPECT_EQ(status["venv_drift"], json::parse(R"({"drifted":true,"expected":"0.6.17","installed":"0.6.16"})").value());
  provisioning->provisioner->set_installed_version(id, "0.6.17");
  EXPECT_EQ(status_of(id)["venv_drift"]["drifted"], false);
}

// Loaded or loading models, claimed models and running calibrations are refused, each with its own sentence, and
// a refusal claims nothing.
TEST_F(MlxProvisionGateway, SetUpRepairAndDeleteRefuseWhatIsUnsafe) {
  // Each stage below sets up one reason to refuse, so the sentence returned shows which check
  // answered: first the engine state, then a claim, then a calibration.
  start_provisioning();
  const std::string id = "qwen3.6-27b-4bit";
  engine->set_state(id, settings::ServerState::starting);
  // Expects 409 and hands back the error sentence, so the checks below compare only the wording.
  auto body = [&](const std::string& method, const std::string& route) {
    auto reply = call(method, route, id);
    EXPECT_EQ(reply.status, 409u) << route;
    return json::parse(reply.body).value()["error"].get<std::string>();
  };
  EXPECT_EQ(body("POST", "/api/mlx/provision"),
            "Stop the model first \u2014 re-running Set up while it's running or loading isn't safe.");
  EXPECT_EQ(body("POST", "/api/mlx/provision/repair"),
            "Stop the model first \u2014 its environment can't be rebuilt while it's running or loading.");
  EXPECT_EQ(body("DELETE", "/api/mlx/provision"),
            "Stop the model first \u2014 deleting its files while it's running or loading isn't safe.");
  // The claim taken here is kept for the next stage, until finish releases it.
  EXPECT_TRUE(provisioning->provisioner->try_start(id));  // nothing was claimed by the refusals

  // Stopped again, so the refusals below come from the claim and not from the engine state.
  engine->set_state(id, settings::ServerState::stopped);
  EXPECT_EQ(body("POST", "/api/mlx/provision"), "Provisioning is already in progress");
  EXPECT_EQ(body("POST", "/api/mlx/provision/repair"), "Another setup or repair is already in progress for this model");
  EXPECT_EQ(body("DELETE", "/api/mlx/provision"),
            "Setup is in progress \u2014 wait for it to finish (or fail) before deleting.");
  provisioning->provisioner->finish(id);

  // The set-up claim is already released, which leaves the calibrator's claim as the reason for
  // this refusal.
  ASSERT_TRUE(ctx().mlx_calibrator->try_start(id));
  EXPECT_EQ(body("POST", "/api/mlx/provision/repair"),
            "A calibration is running for this model \u2014 wait for it to finish before rebuilding the environment.");
  ctx().mlx_calibrator->finish(id);
}

TEST_F(MlxProvisionGateway, CatalogListsEveryModelWithItsDrafterFacts) {
  start_provisioning();
  auto reply = send("GET", "/api/mlx/catalog", auth());
  ASSERT_EQ(reply.status, 200u);
  const auto rows = json::parse(reply.body).value()["models"];
  // A lower bound, because entries applied to the shared catalog can add rows after the built-in
  // ones.
  ASSERT_GE(rows.size(), 7u);  // the built-in rows first
  std::map<std::string, json::Value> by_id;
  for (const auto& r : rows) by_id[r["id"].get<std::string>()] = r;
  EXPECT_EQ(rows[0]["id"], "qwen3.6-35b-a3b-mxfp4");
  EXPECT_EQ(by_id["qwen3.6-35b-a3b-mxfp4"]["drafter_kind"], "mlx_mtp");
  EXPECT_EQ(by_id["qwen3.6-35b-a3b-mxfp4"]["recommendation_excluded"], false);
  for (const auto* id : {"qwen3.6-27b-4bit", "qwen3.8-27b-4bit"}) {
    EXPECT_EQ(by_id[id]["drafter_kind"], "dflash2") << id;
    EXPECT_EQ(by_id[id]["recommendation_excluded"], true) << id;
    EXPECT_EQ(by_id[id]["drafter_experimental"], true) << id;
    EXPECT_EQ(by_id[id]["drafter_will_be_freed"], true) << id;
  }
  EXPECT_EQ(by_id["gemma-4-26b-a4b-qat-4bit"]["drafter_will_be_freed"], nullptr);
  EXPECT_FALSE(by_id["gemma-4-26b-a4b-qat-4bit"].contains("n_slots"));
  EXPECT_EQ(by_id["gemma-4-26b-a4b-qat-4bit"]["vision"], true);
  // The model has no config.json on disk yet, so there is nothing to work the figure out from.
  EXPECT_EQ(by_id["gemma-4-26b-a4b-qat-4bit"]["kv_bytes_per_token"], nullptr);

  // The KV bytes per token come from the installed configuration.
  const auto& gemma = row("gemma-4-26b-a4b-qat-4bit");
  write_file(model_dir(base(), gemma) / "config.json",
             R"({"num_key_value_heads":2,"head_dim":64,"num_hidden_layers":4})");
  // The gateway is not restarted in between: the configuration written above has to be picked up
  // by a running one.
  const auto again = json::parse(send("GET", "/api/mlx/catalog", auth()).body).value()["models"];
  const auto expected = calibration::kv_bytes_per_token(model_dir(base(), gemma));
  ASSERT_TRUE(expected.ok());
  for (const auto& r : again) {
    if (r["id"] == gemma.id) {
      EXPECT_EQ(r["kv_bytes_per_token"], *expected);
    }
  }
}

// Deleting a model removes its environment, its weights and its own drafter directory and says how much was
// freed; the logs and the environment base stay. A directory another entry still declares stays on disk.
TEST_F(MlxProvisionGateway, DeleteRemovesTheInstallAndKeepsWhatAnotherEntryDeclares) {
  start_provisioning();
  const auto& spec = row("qwen3.6-27b-4bit");
  // The environment takes 125'000 bytes, the weights 300'000 and the drafter 200'000. Together
  // that is 625'000 bytes or about 0.0006 GB, which is why the log lines checked below say 0.0GB.
  write_file(venv_path(base(), spec) / "bin/python", std::string(1'000'000'000 / 8000, 'p'));
  write_file(model_dir(base(), spec) / "model.safetensors", std::string(300'000, 'w'));
  const auto drafter = *drafter_dir(base(), *spec.drafter);
  write_file(drafter / "model.safetensors", std::string(200'000'000 / 1000, 'd'));
  // The two logs fare differently: the drafter's download log outlives the deletion, while the
  // model's own download log goes with it.
  write_file(logs_dir(base()) / "mlx_provision_dflash2_download_qwen3.6-27b-4bit_stderr.log", "kept");
  write_file(logs_dir(base()) / "mlx_provision_download_qwen3.6-27b-4bit_stderr.log", "removed");

  auto reply = call("DELETE", "/api/mlx/provision", spec.id);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(venv_path(base(), spec)));
  EXPECT_FALSE(fs::exists(model_dir(base(), spec)));
  EXPECT_FALSE(fs::exists(drafter));
  EXPECT_TRUE(fs::exists(base()));
  EXPECT_TRUE(fs::exists(logs_dir(base()) / "mlx_provision_dflash2_download_qwen3.6-27b-4bit_stderr.log"));
  EXPECT_FALSE(fs::exists(logs_dir(base()) / "mlx_provision_download_qwen3.6-27b-4bit_stderr.log"));
  EXPECT_TRUE(
      logged("Deleted the local install (Qwen3.6-27B (MLX, 4bit)), freeing ~0.0GB, including its 0.0GB DFlash "
             "(z-lab, v1) drafter, no longer used by any other catalog entry"));
  EXPECT_EQ(status_of(spec.id)["step"], "idle");

  // A fetched entry declaring the same drafter directory keeps it through the next deletion.
  auto entry = testing::mlx_entry("zv-fetched-sharer");
  // The storage repeats the directory of the built-in row's drafter, so two catalog entries now
  // declare the same place on disk.
  entry["drafter"] = {{"display_name", "shared"},
                      {"repo_id", "org/shared"},
                      {"size_bytes", 1},
                      {"required_ram_bytes", 1},
                      {"storage", {{"own_directory", spec.drafter->storage.directory}}},
                      {"risk_tier", "experimental"},
                      {"kind", "dflash2"}};
  std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
  // The test stops here unless the entry was taken up; without it the drafter would be deleted as
  // in the first round.
  ASSERT_EQ(models::instance().apply_entries(std::move(entries)).size(), 1u);
  // Only the drafter is put back. The environment and weights are already gone, and the deletion
  // still answers 200.
  write_file(drafter / "model.safetensors", "d");
  EXPECT_EQ(call("DELETE", "/api/mlx/provision", spec.id).status, 200u);
  EXPECT_TRUE(fs::exists(drafter));
  EXPECT_TRUE(logged("Qwen3.6-27B (MLX, 4bit)'s DFlash (z-lab, v1) drafter stays on disk at " + drafter.string() +
                     " \u2014 still declared by another catalog entry"));
  // Whole lines are compared, so the longer line from the first deletion can't satisfy this check.
  // The drafter isn't mentioned because it stayed.
  EXPECT_TRUE(logged("Deleted the local install (Qwen3.6-27B (MLX, 4bit)), freeing ~0.0GB"));
}

}  // namespace
}  // namespace zv::mlx_provision
