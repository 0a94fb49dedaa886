/*
 * Drives model set-up through the gateway's HTTP routes and checks the replies, log lines, files
 * and hub requests that result. start_provisioning() brings the gateway up, and add_entry()
 * registers a model whose weights the hub serves. A POST starts a background job, so tests hold it
 * still with a stalled body, wait for that stall, act, and then poll the status for the step they
 * expect. The last test checks disk-space parsing and sizing by itself, with no gateway.
 */
#include "llama_provision/provisioning.hpp"

#include "engine/local_engine.hpp"
#include "llama_provision/disk_space.hpp"
#include "llama_provision/engine_install.hpp"
#include "provision_fixture.hpp"
#include "support/catalog_picks.hpp"
#include "support/wait_until.hpp"

namespace zv::llama_provision {
namespace {

// The expected fallback log line in the cancel and resume test spells this tag out, so the two
// have to change together.
const std::string kDefaultTag = "b10276";

// The rows show which check comes first when several would fail. The duplicate field is sent
// without a key and still gets 400, and the unknown model "x" without a key gets 401 rather than
// 404. The final row names a real entry with no job running, which leaves 409 as the only refusal.
TEST_F(ProvisionGateway, RoutesRefuseBadQueriesKeysAndModelsInThatOrder) {
  start_provisioning();
  const std::vector<testing::RouteCase> cases = {
      {"POST", "/api/llama/provision", true, 400, "Failed to deserialize query string: missing field `model_id`"},
      {"GET", "/api/llama/provision/status?model_id=a&model_id=b", false, 400,
       "Failed to deserialize query string: duplicate field `model_id`"},
      {"POST", "/api/llama/provision?model_id=x", false, 401, ""},
      {"POST", "/api/llama/provision?model_id=nope", true, 404,
       R"({"error":"'nope' is not a real RIZE Viraro catalog entry"})"},
      {"POST", "/api/llama/provision/cancel?model_id=" + testing::gguf().id, true, 409,
       R"({"error":"Nothing to cancel right now \u2014 cancellation is only available while the model is actively downloading."})"},
  };
  expect_replies(cases);
}

// The whole set-up road over real HTTP: a stalled transfer holds the job, a second start is refused, cancel
// keeps the partial file, the next run resumes it with Range and If-Range, and delete removes exactly the
// model's files. On Linux no engine archive fits, so the run goes on with the machine's own llama-server.
TEST_F(ProvisionGateway, SetUpCancelResumeAndDelete) {
  start_provisioning();
  const auto id = add_entry("zv-prov-walk", 2'500'000, kDefaultTag);
  const auto other = add_entry("zv-prov-neighbour", 1000, kDefaultTag);
  // weights_dest() asks the running gateway for its data directory, so it can be used only after
  // start_provisioning(). The neighbour's file is planted by hand, to show later that delete
  // leaves it alone.
  fs::create_directories(weights_dest(other).parent_path());
  std::ofstream(weights_dest(other)) << "keep me";

  // The fault must be queued before the POST, because the job may reach the hub as soon as it is
  // started.
  hub.push_fault(weights_path(id), {testing::HubFault::Kind::stall_after, 0, 1'000'000});
  ASSERT_EQ(call("POST", "/api/llama/provision", id).body, R"({"started":true})");
  ASSERT_TRUE(hub.wait_for_stalls(1, 20'000));
  auto second = call("POST", "/api/llama/provision", id);
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, R"({"error":"Provisioning is already in progress"})");
  const std::string held =
      R"({"step":"downloading_model","error":null,"bytes_downloaded":1000000,"bytes_total":2500000})";
  std::string status;
  // The stall is seen at the hub before the client has necessarily counted the bytes, so the
  // status is polled. The last body is kept so that a timeout shows the actual text in the
  // comparison below.
  testing::wait_until([&] { return (status = call("GET", "/api/llama/provision/status", id).body) == held; }, 20s);
  EXPECT_EQ(status, held);

  auto cancelled = call("POST", "/api/llama/provision/cancel", id);
  EXPECT_EQ(cancelled.status, 200u);
  EXPECT_EQ(cancelled.body, R"({"cancelled":true})");
  auto failed = wait_for_step(id, "failed");
  EXPECT_EQ(failed["error"], "Setup was cancelled.");
  // The cancelled run leaves exactly the 1,000,000 bytes that came before the stall, and the next
  // run's Range header starts from that number.
  EXPECT_EQ(fs::file_size(partial_path(weights_dest(id))), 1'000'000u);
  EXPECT_TRUE(logged("Provisioning failed: Setup was cancelled."));
  EXPECT_TRUE(
      logged("Couldn't provision Zorvane's own 'b10276' RIZE Viraro build (Zorvane doesn't yet manage the "
             "'b10276' RIZE Viraro build on this OS/architecture.) \u2014 continuing on a fallback binary this "
             "machine already has, which Zorvane has not tested or checksummed."));

  // The one queued stall was used up by the first run, so this run receives the rest of the body
  // and finishes.
  ASSERT_EQ(call("POST", "/api/llama/provision", id).status, 202u);
  wait_for_step(id, "done");
  EXPECT_EQ(call("GET", "/api/llama/provision/status", id).body,
            R"({"step":"done","error":null,"bytes_downloaded":null,"bytes_total":null})");
  // Comparing the whole content catches a resume that joined the two parts at the wrong byte,
  // which a size check alone could miss.
  std::ifstream in(weights_dest(id), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), weights[id]);
  const auto gets = hub.requests_for(weights_path(id));
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].header("range"), "bytes=1000000-");
  EXPECT_EQ(gets[1].header("if-range"), "\"v1\"");
  EXPECT_FALSE(fs::exists(partial_path(weights_dest(id))));
  EXPECT_TRUE(logged(models::llama_catalog::find_spec(id)->display_name +
                     " is ready \u2014 GGUF (and mmproj, if any) verified on disk"));

  auto deleted = call("DELETE", "/api/llama/provision", id);
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(weights_dest(id).parent_path()));
  EXPECT_TRUE(fs::exists(weights_dest(other)));
  // 2,500,000 bytes are 0.0025 GB, which shows as 0.0 with one decimal.
  EXPECT_TRUE(logged("Deleted the local install (Test GGUF), freeing ~0.0GB"));
  EXPECT_EQ(status_of(id)["step"], "idle");
}

TEST_F(ProvisionGateway, HubFailuresEndTheRunWithTheirSentences) {
  start_provisioning();
  struct Case {
    std::string id;
    testing::HubFault fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"zv-prov-5xx", {testing::HubFault::Kind::status, 503}, "Hugging Face returned 503 Service Unavailable for "},
      {"zv-prov-416", {testing::HubFault::Kind::status, 416}, "Hugging Face returned 416 Range Not Satisfiable for "},
  };
  for (const auto& c : cases) {
    add_entry(c.id, 5000, kDefaultTag);
    hub.push_fault(weights_path(c.id), c.fault);
    // The same fault is queued twice so that a repeated request would meet the same answer instead
    // of the file. Faults belong to a path and each case has its own id, so one left over can't
    // reach the next case.
    hub.push_fault(weights_path(c.id), c.fault);
    ASSERT_EQ(call("POST", "/api/llama/provision", c.id).status, 202u);
    auto failed = wait_for_step(c.id, "failed");
    EXPECT_EQ(failed["error"], c.expected + hub.base_url() + weights_path(c.id)) << c.id;
    // A failed run stays visible, with its error, until a new run starts.
    EXPECT_EQ(status_of(c.id)["step"], "failed");
  }
}

TEST_F(ProvisionGateway, DeleteRefusesWhileSetUpHoldsTheModel) {
  start_provisioning();
  const auto id = add_entry("zv-prov-busy", 3000, kDefaultTag);
  // Holds the job after 1000 of 3000 bytes, so the delete and the detection below both run while
  // set-up owns the model.
  hub.push_fault(weights_path(id), {testing::HubFault::Kind::stall_after, 0, 1000});
  ASSERT_EQ(call("POST", "/api/llama/provision", id).status, 202u);
  ASSERT_TRUE(hub.wait_for_stalls(1, 20'000));
  auto refused = call("DELETE", "/api/llama/provision", id);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(json::parse(refused.body).value()["error"],
            "Setup is in progress \u2014 wait for it to finish (or fail) before deleting.");
  // Detection leaves a model alone while its job holds the claim.
  detect_existing_installation(*provisioning->provisioner, *models::llama_catalog::find_spec(id), ctx().app_data_dir);
  EXPECT_EQ(status_of(id)["step"], "downloading_model");
  // The stalled transfer has its partial file once its answer's head is through.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(partial_path(weights_dest(id))); }));
  ASSERT_EQ(call("POST", "/api/llama/provision/cancel", id).status, 200u);
  // Waiting for "failed" lets the cancelled job end before the fixture is torn down.
  wait_for_step(id, "failed");
}

TEST_F(ProvisionGateway, StartUpDetectionSaysDoneForCompleteAndIdleForPartial) {
  const auto complete = add_entry("zv-prov-complete", 100, kDefaultTag);
  const auto partial = add_entry("zv-prov-partial", 100, kDefaultTag);
  // The gateway isn't running yet, so the path is built from the temp directory instead of ctx().
  // The files have to exist before start_provisioning(), since detection at start-up is what the
  // test looks at.
  const auto data = dir_.path / "data";
  for (const auto& id : {complete, partial}) fs::create_directories(data / "models" / id);
  // One byte is enough for "done" although the entry says 100: this detection goes by the file
  // being there under its final name, not by its size.
  std::ofstream(data / "models" / complete / "weights.gguf") << "x";
  std::ofstream(partial_path(data / "models" / partial / "weights.gguf")) << "x";
  start_provisioning();
  // Detection may still be running when start_provisioning() returns, so the step is polled; the
  // check below then reports the value if the wait ran out.
  testing::wait_until([&] { return provisioning->provisioner->status(complete).step == LlamaProvisionStep::done; },
                      10s);
  EXPECT_EQ(provisioning->provisioner->status(complete).step, LlamaProvisionStep::done);
  EXPECT_EQ(provisioning->provisioner->status(partial).step, LlamaProvisionStep::idle);
  EXPECT_EQ(status_of(partial)["step"], "idle");
}

// The engine reads the provisioner: a model counts as set up only once its set-up says "done", and loading it is
// refused while its set-up runs.
TEST_F(ProvisionGateway, TheEngineSeesTheSetUpStep) {
  start_provisioning();
  const auto id = add_entry("zv-prov-seen", 3000, kDefaultTag);
  auto& runtime = *ctx().services.engines->llama.runtime;
  // Asked at four points: before set-up, during it, after a cancelled run and after a finished
  // one. Only the last gives true, so a partial file left by a cancelled run doesn't make the
  // model count as set up.
  EXPECT_FALSE(runtime.is_provisioned(ctx(), id));
  hub.push_fault(weights_path(id), {testing::HubFault::Kind::stall_after, 0, 1000});
  ASSERT_EQ(call("POST", "/api/llama/provision", id).status, 202u);
  ASSERT_TRUE(hub.wait_for_stalls(1, 20'000));
  auto refused = call("POST", "/api/llama/server/start", id);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(json::parse(refused.body).value()["error"],
            "Setup is still in progress \u2014 wait for it to finish (or fail) before loading the model.");
  EXPECT_FALSE(runtime.is_provisioned(ctx(), id));
  ASSERT_EQ(call("POST", "/api/llama/provision/cancel", id).status, 200u);
  wait_for_step(id, "failed");
  EXPECT_FALSE(runtime.is_provisioned(ctx(), id));
  ASSERT_EQ(call("POST", "/api/llama/provision", id).status, 202u);
  wait_for_step(id, "done");
  EXPECT_TRUE(runtime.is_provisioned(ctx(), id));
}

// The available figure is the fourth field of the line after the header, in 1K blocks: "+42" gives
// 42 * 1024 = 43,008 bytes. Windows line ends are accepted. A missing second line, a line with too
// few fields or a field that isn't a number gives no value.
TEST(DiskSpace, DfOutputVerdictsAndShortSizes) {
  EXPECT_EQ(parse_df_available_bytes("Filesystem 1K-blocks Used Available Use% Mounted on\n"
                                     "/dev/sda1 100 50 +42 50% /\n"),
            42u * 1024);
  EXPECT_EQ(parse_df_available_bytes("h\r\n/dev/x 1 2 7 9% /\r\n"), 7u * 1024);
  EXPECT_FALSE(parse_df_available_bytes("only one line"));
  EXPECT_FALSE(parse_df_available_bytes("h\n/dev/x 1 2\n"));
  EXPECT_FALSE(parse_df_available_bytes("h\n/dev/x 1 2 lots 9% /\n"));
  // The arguments are the free bytes, the full size and the bytes already downloaded. What remains
  // is needed with a fifth on top, and an exact fit passes: 1000 * 1.2 = 1200.
  EXPECT_TRUE(free_space_verdict(1200, 1000, 0));
  EXPECT_EQ(free_space_verdict(1'000'000'000, 5'000'000'000, 0).error(),
            "not enough free disk space: 1.0GB available, need at least 6.0GB more for the model download");
  // Only the remainder counts: 5 GB less 4 GB leaves 1 GB, so 1.2 GB is asked for, and the
  // sentence speaks of finishing the download.
  EXPECT_EQ(free_space_verdict(0, 5'000'000'000, 4'000'000'000).error(),
            "not enough free disk space: 0.0GB available, need at least 1.2GB more to finish this download");
  // With more bytes on disk than the stated size nothing remains to fetch, so even zero free space
  // passes; an unsigned subtraction without a guard would wrap to a huge need here.
  EXPECT_TRUE(free_space_verdict(0, 10, 20));
  // Units are decimal. Megabytes are rounded to whole numbers, so 1.5 MB becomes "2 MB", while
  // gigabytes keep one decimal.
  EXPECT_EQ(human_bytes(512'400'000), "512 MB");
  EXPECT_EQ(human_bytes(1'500'000), "2 MB");
  EXPECT_EQ(human_bytes(24'000'000'000), "24.0 GB");
  EXPECT_EQ(human_bytes(1'500'000'000), "1.5 GB");
}

}  // namespace
}  // namespace zv::llama_provision
