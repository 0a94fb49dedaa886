// llama-server instances driven through the gateway's llama routes, with scripted stand-in engines (small Python
// programs found through the binary search directory) on a port block of this test process: starts that reach
// "running", stops, crashes, starts that fail in each way and what they leave behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "admission/admit_call.hpp"
#include "calibration/capability.hpp"
#include "capability/llama_binary_probe.hpp"
#include "composition/composition.hpp"
#include "engine/child_registry.hpp"
#include "engine/engine_ownership.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_supervisor.hpp"
#include "engine/local_engine.hpp"
#include "engine/ports.hpp"
#include "engine/shared_start.hpp"
#include "gateway/signals.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "models/catalog_index.hpp"
#include "models/llama_catalog.hpp"
#include "models/manifest_fixtures.hpp"
#include "platform/fixed_machine.hpp"
#include "residency/eviction.hpp"
#include "residency/memory_admission.hpp"
#include "residency/reload_cost.hpp"
#include "state/app_state.hpp"
#include "support/catalog_picks.hpp"
#include "support/gateway_fixture.hpp"
#include "support/gguf_bytes.hpp"
#include "support/port_block.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::llama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Template of the engine script: write_stand_in puts a mode and a record path in place of the two
// markers. The text has to begin with "#!" at its very first byte, or the kernel can't run it as a
// program. "--help" is answered before the record is written, so a record file proves a real start
// and not a mere probe. The record is written under a temporary name and renamed, so whoever sees
// it can read it whole. The port is bound last: a record doesn't yet mean that the engine listens.
constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import json, os, sys, time
from http.server import BaseHTTPRequestHandler, HTTPServer
MODE = "@MODE@"
args = sys.argv[1:]
if args == ["--help"]:
    if MODE == "help_hangs":
        with open("@OUT@.help.tmp", "w") as out:
            out.write(str(os.getpid()))
        os.rename("@OUT@.help.tmp", "@OUT@.help")
        time.sleep(600)
    print("  --cache-ram N   maximum cache size (MiB)")
    if MODE == "moe":
        sys.stderr.write("  --moe-stream   stream a mixture-of-experts model's experts from disk\n")
    sys.exit(0)
def arg(flag):
    return args[args.index(flag) + 1]
key = os.environ.get("LLAMA_API_KEY", "")
with open("@OUT@.tmp", "w") as out:
    json.dump({"args": args, "key": key, "pid": os.getpid(), "own_group": os.getpgid(0) == os.getpid()}, out)
os.rename("@OUT@.tmp", "@OUT@")
if MODE == "exit":
    sys.stderr.write("loading model\nerror: bad magic\n")
    sys.exit(1)
if MODE == "squat":
    # Another program takes the port, and then the engine fails.
    bound, told = os.pipe()
    if os.fork() == 0:
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        import socket
        squat = socket.socket()
        squat.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squat.bind(("127.0.0.1", int(arg("--port"))))
        squat.listen()
        with open("@OUT@.squatter", "w") as out:
            out.write(str(os.getpid()))
        os.write(told, b"x")
        time.sleep(600)
        os._exit(0)
    os.read(bound, 1)
    sys.stderr.write("error: couldn't bind the port\n")
    sys.exit(1)
if MODE == "noisy":
    err = sys.stderr.buffer
    for i in range(24000):
        err.write(b"noise line %06d " % i + b"x" * 80 + b"\n")
    err.write(b"invalid \xff\xfe utf8\n")
    err.write(b"L" * 1000000 + b"\n")
    err.write(b"after the long line\n")
    err.flush()
def sick():
    # "flaky": this process turns unhealthy once the test names it in the marker file; a restarted one is healthy.
    try:
        with open("@OUT@.sick") as marker:
            return marker.read().strip() == str(os.getpid())
    except OSError:
        return False
class Handler(BaseHTTPRequestHandler):
    healths = 0
    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == "/health":
            Handler.healths += 1
            unhealthy = MODE == "never" or (MODE == "flaky" and sick())
            self.answer(503 if unhealthy else 200, {"status": "ok"})
        elif self.path == "/props":
            if self.headers.get("Authorization") != "Bearer " + key:
                self.answer(401, {"error": "invalid api key"})
                return
            settings = {"n_ctx": int(arg("-c")) // int(arg("-np")), "params": {"speculative.types": "ngram-map-k4v"}}
            if MODE == "no_nctx":
                del settings["n_ctx"]
            self.answer(200, {"default_generation_settings": settings, "model_path": arg("-m"),
                              "modalities": {"vision": "--mmproj" in args}})
        elif self.path.startswith("/progress/"):
            # A prefill advancing to the given token count, as the engine reports it on stderr.
            sys.stderr.write("slot update_slots: id  0 | task 7 | prompt processing, n_tokens = %s, progress = 0.5\n"
                             % self.path.split("/")[2])
            sys.stderr.flush()
            self.answer(200, {})
        else:
            self.answer(404, {})
    def log_message(self, *a):
        pass
HTTPServer(("127.0.0.1", int(arg("--port"))), Handler).serve_forever()
)PY";

// The catalog row loaded by most of these tests. Callers keep the reference through several
// gateway starts, and one case table stores its address, so it has to refer to a lasting row and
// not to a temporary.
const models::LlamaModelSpec& vision_spec() { return testing::gguf(); }

// A test picks a mode, starts a gateway with start_with or start_composed_with, posts a start and
// then polls the manager, since the engine comes up in the background. What it checks comes from
// three sides: the instance's status, the Live Log lines, and the record the spawned script leaves
// in out_. Tests with a case table call TearDown at the end of each round and start a new gateway
// in the same directory, so leftovers of a round have to be removed by hand.
class LlamaServerTest : public testing::GatewayFixture {
 protected:
  // Empty in place of the base fixture's set-up: the gateway can't start before the test has
  // chosen its engine mode and options.
  void SetUp() override {}

  // Starts the gateway with a stand-in engine of the given mode.
  void start_with(const std::string& mode, bool place_model_files = true,
                  const std::function<void(LlamaEngineOptions&)>& tweak = {}) {
    context::GatewayConfig config;
    // The test's own clock, which moves when a test advances it. Limits of minutes are thus
    // reached at once, and none runs out merely because the machine is slow.
    config.clock = clock_;
    // Has to come before the config is moved into start_gateway. The returned manager is the one
    // behind the routes, so the tests can look at instances directly.
    manager_ = wire_llama_engine(config, engine_options(mode, place_model_files, tweak));
    start_gateway(std::move(config));
  }

  // The same, with the gateway composed as the shipped program composes it, on the machine `machine_`.
  void start_composed_with(const std::string& mode, const std::function<void(LlamaEngineOptions&)>& tweak = {}) {
    context::GatewayConfig config;
    config.clock = clock_;
    // Put into the config before compose_gateway gets it, so that memory is judged on the scripted
    // machine and not on the one running the test.
    config.services.machine = machine_;
    composition::CompositionOptions options;
    options.llama = engine_options(mode, true, tweak);
    composition::compose_gateway(config, std::move(options));
    // The engine set holds the runtime by its base type, and manager() belongs to the concrete
    // one. Read it before the config is moved away; if the composition ever installed another
    // runtime type, the cast would give null and this line would crash.
    manager_ = std::dynamic_pointer_cast<LlamaEngineRuntime>(config.services.engines->llama.runtime)->manager();
    start_gateway(std::move(config));
  }

  // Writes the stand-in engine (and the model's files) and gives the engine options of these tests.
  LlamaEngineOptions engine_options(const std::string& mode, bool place_model_files,
                                    const std::function<void(LlamaEngineOptions&)>& tweak) {
    // Does nothing when the directory is already there, which is the case from the second round of
    // a case table on.
    fs::create_directories(bin_);
    write_stand_in(mode);
    if (place_model_files) place_files(vision_spec());
    LlamaEngineOptions options;
    // Ports come from this process's own block, so test processes running side by side don't take
    // each other's ports.
    options.port_block_start = block_.first;
    // Replaces the list of search directories with the one holding the script, so that a
    // llama-server installed on the machine isn't picked up instead.
    options.binary_search_dirs = {bin_};
    // Zero, so that the health polls of a start go on without anyone advancing the test clock.
    options.readiness.poll_interval = 0s;
    options.supervisor_tick = 0s;  // the tests run supervisor ticks themselves
    // Runs last, so a test can override any of the values set above, the search directories
    // included.
    if (tweak) tweak(options);
    return options;
  }

  void start_gateway(context::GatewayConfig config) {
    // Both copies are taken before the config is moved on: the whole set is what the signal task
    // gets, the single function lets a test run the shutdown kill without a signal.
    killers_ = config.child_killers;
    killer_ = config.child_killers.engine_children;
    start(std::move(config));
  }

  // Can be called again while a gateway runs: an engine already started has its script in memory,
  // and the next spawn reads the new text. One test uses this to turn later starts unhealthy.
  void write_stand_in(const std::string& mode) {
    std::string text = kStandIn;
    // The mode marker stands once in the template, so one replacement of its 6 characters is
    // enough. The record path stands in several places and needs the loop below, which ends
    // because the inserted path doesn't contain the marker itself.
    text.replace(text.find("@MODE@"), 6, mode);
    for (auto at = text.find("@OUT@"); at != std::string::npos; at = text.find("@OUT@"))
      text.replace(at, 5, out_.string());
    const auto path = bin_ / "llama-server";
    // The unnamed stream is flushed and closed at the end of this statement, so the script is
    // complete before it can be spawned.
    std::ofstream(path) << text;
    // Sets the mode to 0700. Without the execute bit the script couldn't be spawned as a program.
    fs::permissions(path, fs::perms::owner_all);
  }

  void place_files(const models::LlamaModelSpec& spec) {
    const auto data = dir_.path / "data";
    const auto model = models::llama_catalog::model_path(data, spec);
    fs::create_directories(model.parent_path());
    // Enough for the check that the files exist, but no valid header: the real magic is "GGUF" in
    // capitals. A start logs that it couldn't read the header and goes on, so tests about the
    // header have to write their own bytes.
    std::ofstream(model) << "gguf";
    // Written just for a row that has a projector file; for the others mmproj_path gives nothing.
    if (auto mmproj = mmproj_path(data, spec)) {
      fs::create_directories(mmproj->parent_path());
      std::ofstream(*mmproj) << "mmproj";
    }
  }

  testing::Headers auth() { return {{"x-api-key", key()}}; }

  testing::Reply post_start(const std::string& id) {
    return send("POST", "/api/llama/server/start?model_id=" + id, auth());
  }

  // An id without an instance gives a default status instead of an error, so the polling helpers
  // can call this before the start task has created the instance.
  ServerStatus instance_status(const std::string& id) {
    auto instance = manager_->find_instance(id);
    return instance ? instance->status() : ServerStatus{};
  }

  // Waits for the engine process to change the instance's state (a child's start-up runs on real time).
  ServerStatus wait_until_not_starting(const std::string& id) {
    ServerStatus status;
    testing::wait_until(
        [&] {
          status = instance_status(id);
          // A failure counts at any generation, since a start refused before the spawn leaves it
          // at 0. Any other state counts from generation 1 on: an instance that reads "stopped" at
          // generation 0 hasn't begun yet, and taking it for settled would end the wait too early.
          return status.state == settings::ServerState::failed ||
                 (status.load_generation > 0 && status.state != settings::ServerState::starting);
        },
        60s);
    return status;
  }

  // Waits (bounded) for the given state: after an earlier failure a restart's status still reads "failed" until
  // its start task has got going.
  ServerStatus wait_for_state(const std::string& id, settings::ServerState state) {
    ServerStatus status;
    testing::wait_until([&] { return (status = instance_status(id)).state == state; }, 60s);
    return status;
  }

  // Tells of the engine spawned last, since each spawn replaces the file. Call it once the file is
  // known to exist, after "running" or a wait for out_; with no file the text is empty, which is
  // no JSON, and value() has nothing to give.
  json::Value stand_in_record() {
    std::ifstream in(out_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::parse(text).value();
  }

  // Gives whole summaries, so the tests count exact lines: a changed word or dash in a message
  // makes the count 0.
  std::vector<std::string> log_summaries(const std::string& category) {
    std::vector<std::string> out;
    for (auto& entry : log_lines_with(category)) out.push_back(entry.summary);
    return out;
  }

  // Its total memory is unknown until a test sets it; a load then goes on with a capacity warning.
  // It is used by start_composed_with and has to be set up, or replaced, before that call.
  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
  testing::PortBlock block_;
  // Not constant: one test points it at another directory for a while, to have write_stand_in
  // place a script there.
  fs::path bin_ = dir_.path / "bin";
  // The script also derives its side files from this path: ".help", ".squatter" and ".sick" are
  // appended to it.
  fs::path out_ = dir_.path / "stand-in.json";
  // Replaced by each start of a gateway, so a manager or instance taken from an earlier round must
  // not be used after the next start.
  std::shared_ptr<LlamaServerManager> manager_;
  context::TrackedChildKillers killers_;
  std::function<void()> killer_;
};

// Signal 0 delivers nothing and just checks that the PID exists. A zombie still exists, so for a
// child of this process "not alive" means that it ended and was also reaped.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A failed start may still be reaping its child when its status turns "failed": wait (bounded) for it to go.
// A process still there after the bound is named with its /proc state (a zombie is one nobody reaped).
::testing::AssertionResult process_gone_soon(pid_t pid) {
  if (testing::wait_until([&] { return !process_alive(pid); }, 30s)) return ::testing::AssertionSuccess();
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Stops with the "State:" line left in `line`. If the process went away in the meantime there is
  // nothing to read, and the message ends with an empty state.
  while (std::getline(status, line) && !line.starts_with("State:")) {
  }
  return ::testing::AssertionFailure() << "process " << pid << " still there after 30 s: " << line;
}

// Runs `io` until the child has exited and was reaped (at most 30 s); a child still alive then is killed.
bool run_until_exit(DrainedChild& child, boost::asio::io_context& io) {
  auto done =
      boost::asio::co_spawn(io, child.wait_exit(std::chrono::seconds(30), system_clock()), boost::asio::use_future);
  // The coroutine makes progress just while this thread runs the context. The 40 s lie above the
  // child's own 30 s limit, so normally the wait ends by itself and run_for returns early.
  io.run_for(std::chrono::seconds(40));
  // get() is reached only when the result is ready. On a coroutine that never finished it would
  // block for good, as nothing runs the context any more.
  const bool exited = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready && done.get();
  child.child().kill();
  return exited;
}

// Follows one engine from the accepted request to the stop. The values compared with the status
// route come from the script's own record or from its /props answer, so they show what the process
// was really given and not what the gateway meant to give.
TEST_F(LlamaServerTest, StartRunsStopsAndSecondStartIsIgnored) {
  start_with("ok");
  const auto& spec = vision_spec();
  // 202 says that the start was accepted, not that the engine is up: the spawn and the health
  // polls go on after the reply, hence the wait below.
  auto accepted = post_start(spec.id);
  EXPECT_EQ(accepted.status, 202u);
  EXPECT_EQ(accepted.body, R"({"started":true})");
  auto status = wait_until_not_starting(spec.id);
  ASSERT_EQ(status.state, settings::ServerState::running) << status.error.value_or("");

  auto record = stand_in_record();
  const pid_t pid = record["pid"].get<int>();
  const auto key = record["key"].get<std::string>();
  EXPECT_TRUE(key.starts_with(kEngineKeyPrefix));
  // The key is the known prefix followed by 64 characters. The prefix is what later lets a
  // start-up scan tell an engine of ours from a foreign process.
  EXPECT_EQ(key.size(), kEngineKeyPrefix.size() + 64);
  // The script compares its process group with its PID. As the leader of its own group, the engine
  // isn't reached by signals sent to the gateway's group, such as Ctrl-C in a terminal.
  EXPECT_TRUE(record["own_group"].get<bool>());
  const auto args = record["args"].get<std::vector<std::string>>();
  // Command lines can be read by other users through /proc and `ps`; the key travels in the
  // environment instead.
  EXPECT_EQ(std::find(args.begin(), args.end(), key), args.end()) << "the key is never on the command line";

  auto reply = send("GET", "/api/llama/server/status", auth());
  ASSERT_EQ(reply.status, 200u);
  auto body = json::parse(reply.body).value();
  EXPECT_EQ(body["state"], "running");
  EXPECT_EQ(body["model_id"], spec.id);
  EXPECT_EQ(body["port"], block_.first);
  // The script answers "-c" divided by "-np" in /props. With 32768 and 4 that would be 8192 per
  // slot, so a wrong value in either flag shows here.
  EXPECT_EQ(body["real_n_ctx_per_slot"], spec.context_length / spec.n_slots);
  EXPECT_GT(body["live_rss_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(body["tuning"]["real_spec_types"], "ngram-map-k4v");
  // The flags the engine really received close its command line.
  const auto flags = body["tuning"]["flags"].get<std::vector<std::string>>();
  // Guards the next check: stepping back by flags.size() from the end of a shorter list would
  // leave the vector. With 20 arguments and 8 flags, the comparison starts at index 12.
  ASSERT_GE(args.size(), flags.size());
  EXPECT_TRUE(std::equal(flags.begin(), flags.end(), args.end() - static_cast<long>(flags.size())));
  EXPECT_NE(std::find(flags.begin(), flags.end(), "--no-cache-idle-slots"), flags.end());
  // Compared as text, because the parsed body above says nothing about the order in which the keys
  // are written.
  EXPECT_TRUE(reply.body.starts_with(R"({"state":"running","error":null,"model_id":)"));

  auto models = json::parse(send("GET", "/api/llama/models", auth()).body).value();
  ASSERT_EQ(models["models"].size(), 1u);
  EXPECT_EQ(models["models"][0]["name"], spec.id);
  auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["pinned"], false);

  // The route answers a repeated start like the first one. That it was ignored shows in the log
  // line and in the load generation, which stays at 1.
  EXPECT_EQ(post_start(spec.id).status, 202u);
  const std::string ignored = "Start requested for '" + spec.id + "' while it is already running \u2014 ignored.";
  testing::wait_until([&] { return std::ranges::count(log_summaries("llama_server"), ignored) != 0; }, 30s);
  EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), ignored), 1);
  EXPECT_EQ(instance_status(spec.id).load_generation, 1u);

  reply = send("POST", "/api/llama/server/stop?model_id=" + spec.id, auth());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"stopped":true})");
  // Checked without a wait: the stop route replies after the process has ended and been reaped.
  // Were the reply sent earlier, this line would fail now and then.
  EXPECT_FALSE(process_alive(pid));
  // With nothing running, the status route gives this fixed empty status, compared byte for byte
  // with its key order; the stopped model isn't named in it.
  EXPECT_EQ(send("GET", "/api/llama/server/status", auth()).body,
            R"({"state":"stopped","error":null,"model_id":null,"load_generation":0,"dispatches_since_load":0,)"
            R"("real_n_ctx_per_slot":null,"tuning":null,"port":null,"live_rss_bytes":null})");
  EXPECT_EQ(json::parse(send("GET", "/api/llama/models", auth()).body).value()["models"].size(), 0u);
}

TEST_F(LlamaServerTest, AnEngineKilledFromOutsideTurnsFailedAndShutdownKillsRunningEngines) {
  start_with("ok");
  const auto& spec = vision_spec();
  post_start(spec.id);
  ASSERT_EQ(wait_until_not_starting(spec.id).state, settings::ServerState::running);
  const pid_t pid = stand_in_record()["pid"].get<int>();
  // Ends the engine behind the gateway's back, so no stop is on record and the exit has to be
  // found by the gateway itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  json::Value body;
  testing::wait_until(
      [&] {
        // The crashed instance stays in the list, so element 0 exists throughout. Asking again and
        // again is also what gives the gateway the chance to notice the exit.
        body = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value()[0];
        return body["state"] != "running";
      },
      30s);
  EXPECT_EQ(body["state"], "failed");
  EXPECT_EQ(body["error"],
            "the local RIZE Viraro stopped unexpectedly (the process exited on its own) \u2014 check `journalctl -k` "
            "for a real crash (e.g. out of memory), then try Load again");
  EXPECT_EQ(body["model_id"], spec.id);
  // The slot has to be emptied with the crash. The kernel may give the old PID to another process,
  // and a later kill through the slot would then hit a stranger.
  EXPECT_EQ(manager_->find_instance(spec.id)->child_slot()->pid(), 0);

  // Started again, then the shutdown kill the signal task runs.
  post_start(spec.id);
  // The earlier failure would satisfy wait_until_not_starting at once, so this waits for "running"
  // itself. The record is read after that, or it could still name the first engine.
  ASSERT_EQ(wait_for_state(spec.id, settings::ServerState::running).state, settings::ServerState::running);
  const pid_t second = stand_in_record()["pid"].get<int>();
  ASSERT_TRUE(killer_);
  // Called directly, as a signal would end the test process too.
  killer_();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        // The child is ours: it stays a zombie until reaped, which the status read does.
        (void)send("GET", "/api/llama/server/status", auth());
        return !process_alive(second);
      },
      10s))
      << "the engine outlived the shutdown kill";
}

// Each mode breaks a start at a different step: the process exits by itself, it turns healthy but
// its /props lacks a value, it never turns healthy, or another program has taken its port. In
// every case the child has to be reaped, its slot emptied and the error logged with the same text
// the status carries.
TEST_F(LlamaServerTest, FailedStartsGiveTheirTextAndLeaveNoChild) {
  struct Case {
    std::string mode;
    std::string error_start;
    std::string error_end;
  };
  // The text in between holds details such as the chosen port and further tuning flags, so the
  // cases fix just the start and the end of the error.
  const std::vector<Case> cases = {
      {"exit",
       "the RIZE Viraro didn't become healthy: the process exited with exit status: 1 before becoming healthy \u2014 "
       "real stderr: loading model\nerror: bad magic. Real tuning flags on this attempt: -fa on --spec-type "
       "ngram-map-k4v "
       "-ub 1536 -lm mlock",
       "--cache-ram 0 --no-cache-idle-slots"},
      {"no_nctx",
       "the RIZE Viraro became healthy but its real /props couldn't be read (refusing to trust the advertised context "
       "length blindly): props response was missing default_generation_settings.n_ctx: "
       "{\"default_generation_settings\"",
       "}"},
      {"never",
       "the RIZE Viraro didn't become healthy: no healthy response from http://127.0.0.1:", "--no-cache-idle-slots"},
      {"squat",
       fmt::format("port {0} is already in use by another process, so the RIZE Viraro could not bind it.{1}Quit "
                   "whatever is holding it (a system monitor, or `lsof -i :{0}`) and load the model again.{1}"
                   "Underlying health error: the process exited with exit status: 1 before becoming healthy \u2014 "
                   "real stderr: error: couldn't bind the port",
                   block_.first, std::string(18, ' ')),
       "real stderr: error: couldn't bind the port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Removes the previous round's record; otherwise the wait for the file would end at once on it
    // and the PID read later would be that of an engine long gone.
    fs::remove(out_);
    start_with(c.mode);
    const auto& spec = vision_spec();
    ASSERT_EQ(post_start(spec.id).status, 202u);
    if (c.mode == "never") {
      // The clock may be moved only after the spawn. Time advanced before the start counts its
      // readiness limit would be lost, and the start would then wait on a clock that stands still.
      testing::wait_until([&] { return fs::exists(out_); }, 30s);
      clock_->advance(181s);
    }
    auto status = wait_until_not_starting(spec.id);
    EXPECT_EQ(status.state, settings::ServerState::failed);
    const auto error = status.error.value_or("");
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_TRUE(error.ends_with(c.error_end)) << error;
    // The record exists here in all four modes, because the script writes it before it fails or
    // listens.
    EXPECT_TRUE(process_gone_soon(stand_in_record()["pid"].get<int>()));
    EXPECT_EQ(manager_->find_instance(spec.id)->child_slot()->pid(), 0);
    auto lines = log_summaries("llama_server");
    EXPECT_NE(std::ranges::count(lines, "Failed to start the local RIZE Viraro: " + error), 0);
    if (c.mode == "squat") {
      // The squatter runs in a session of its own, so ending the engine doesn't end it, and it
      // would hold the port for ten minutes. Its PID file is written before the engine is told to
      // exit, so it is complete once the start has failed.
      pid_t squatter = 0;
      std::ifstream(out_.string() + ".squatter") >> squatter;
      // Checked before the kill: kill() with PID 0 would signal the whole process group, this test
      // included.
      ASSERT_GT(squatter, 0);
      ::kill(squatter, SIGKILL);
    }
    // Ends this round's gateway so that the next one can start. The test framework calls TearDown
    // once more after the test body, so it has to bear a second call.
    TearDown();
  }
}

TEST_F(LlamaServerTest, AForeignListenerIsReportedAtStartUpAndSkippedByTheStart) {
  // Taken before the gateway starts and held until the end of the test, so both the start-up scan
  // and the start find the port occupied. The holder is this test program itself, which bears no
  // mark of an engine.
  auto foreign = testing::listen_on(block_.first);
  start_with("ok");
  const auto& spec = vision_spec();
  post_start(spec.id);
  ASSERT_EQ(wait_until_not_starting(spec.id).state, settings::ServerState::running);
  // The first port is skipped and the next one taken, although nobody has told the start about the
  // foreign program.
  EXPECT_EQ(instance_status(spec.id).port, block_.first + 1);
  // The start-up scan and the start take turns under one lock, in either order: the start skips the port itself,
  // and the scan reports it once it has looked.
  ASSERT_TRUE(testing::wait_until([&] { return !ctx().orphan_alerts->list().empty(); }, 10s));
  auto alerts = ctx().orphan_alerts->list();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].port, block_.first);
  EXPECT_EQ(alerts[0].engine, "llama.cpp");
  // The message quotes the holder's command line, here that of the test program. It differs from
  // run to run, so the text is checked before and after it.
  EXPECT_TRUE(alerts[0].message.starts_with(
      "Port " + std::to_string(block_.first) +
      " is in Zorvane's RIZE Viraro range but is held by a process Zorvane did not start (running `"))
      << alerts[0].message;
  EXPECT_TRUE(alerts[0].message.ends_with(
      "`) \u2014 it was left untouched. Zorvane will use a different port. If this is a leftover Zorvane process, "
      "quit it manually."))
      << alerts[0].message;
  EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), alerts[0].message), 1);
  (void)send("POST", "/api/llama/server/stop?model_id=" + spec.id, auth());
}

// Every port of the engine's block held by another program, the first by one whose process the machine does not
// show (another user's, here a socket no process holds): the start-up scan reports that one as unidentifiable and
// leaves it alone, and a start is refused before anything is spawned.
TEST_F(LlamaServerTest, PortsHeldByOthersAreReportedAtStartUpAndRefuseAStart) {
  testing::UnownedListener unowned(block_.first);
  std::vector<testing::Listener> held;
  // Takes the other 31 ports, which with the one above makes the whole block of 32. One port left
  // free would let the start move there and succeed.
  for (std::uint16_t port = block_.first + 1; port < block_.first + 32; ++port)
    held.push_back(testing::listen_on(port));
  start_with("ok");
  const auto& spec = vision_spec();
  ASSERT_EQ(post_start(spec.id).status, 202u);
  // Asks for "failed" by name; the refusal comes before any load, so the generation gives no hint
  // here.
  const auto status = wait_for_state(spec.id, settings::ServerState::failed);
  const std::string refusal = fmt::format(
      "port {} is already in use. Zorvane tried to move this model to a free port and could not \u2014 either every "
      "port in its range is taken, or something claimed the new one in the moment between choosing it and starting. "
      "This may be an orphaned local model server from a previous crash/force-quit still running and holding memory: "
      "check a system monitor, `ps` or `top` for a stray process and quit it manually before trying again.",
      block_.first);
  EXPECT_EQ(status.error, refusal);
  EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), refusal), 1);
  // The script writes its record on any start, so a missing file proves that it never ran.
  EXPECT_FALSE(fs::exists(out_)) << "no engine may be spawned";

  const std::string unidentified = fmt::format(
      "Port {} is in Zorvane's RIZE Viraro port range and something is listening on it, but its OS process id could "
      "not be determined, so Zorvane could not identify it or act on it. It may be an orphaned Zorvane engine still "
      "holding memory, or unrelated software \u2014 Zorvane cannot tell, and has left it alone. Zorvane will use a "
      "different port. Check `sudo ss -ltnp` if you want to know what it is.",
      block_.first);
  // One alert per port, 32 in all. The scan runs beside the start and may still be under way when
  // the start has already failed.
  ASSERT_TRUE(testing::wait_until([&] { return ctx().orphan_alerts->list().size() == 32; }, 30s));
  const auto alerts = ctx().orphan_alerts->list();
  // Alerts are looked up by port, so the test doesn't depend on the order in which the scan
  // reports them.
  const auto first = std::ranges::find(alerts, block_.first, &log::OrphanAlert::port);
  ASSERT_NE(first, alerts.end());
  EXPECT_EQ(first->message, unidentified);
  EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), unidentified), 1);
  // The listener still accepts the port as its own after the scan: an unidentified holder is
  // reported and not ended.
  EXPECT_TRUE(port_already_in_use(block_.first));
}

// A recorded engine process whose end cannot be confirmed (here one that ended but was never reaped, so its PID
// stays taken) keeps counting as claimed, and the stop says where to look.
TEST_F(LlamaServerTest, AStopThatCannotConfirmTheEndOfARecordedProcessSaysWhereToLook) {
  // With a limit of 0 the stop gives up on the confirmation at its first look, so the test doesn't
  // have to sit through the wait.
  start_with("exit", true, [](LlamaEngineOptions& o) { o.stop_confirm_limit = 0s; });
  const auto& spec = vision_spec();
  ASSERT_EQ(post_start(spec.id).status, 202u);  // its engine exits at once, but the instance exists
  ASSERT_EQ(wait_for_state(spec.id, settings::ServerState::failed).state, settings::ServerState::failed);
  // The child ends at once and stays a zombie, because nobody has reaped it: its PID is still
  // taken and signals to it succeed, but no kill can make it go. _exit keeps the copy from running
  // the test program's own exit work.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  const auto slot = manager_->find_instance(spec.id)->child_slot();
  // The failed start has left the slot empty, so the PID can be stored. The manager then has a
  // recorded process it never spawned itself.
  ASSERT_TRUE(slot->store(ended));

  (void)send("POST", "/api/llama/server/stop?model_id=" + spec.id, auth());
  EXPECT_EQ(std::ranges::count(log_summaries("llama_server"),
                               "Adopted local RIZE Viraro process for '" + spec.id +
                                   "' was sent SIGKILL but its exit wasn't confirmed within 10s \u2014 Zorvane is "
                                   "still counting its RAM as claimed until this is resolved. Check a system monitor, "
                                   "`ps` or `top`; if the process is genuinely gone, a gateway restart will clear "
                                   "this."),
            1)
      << json::Value(log_summaries("llama_server")).dump();
  // Emptied before the zombie is reaped. After waitpid the PID is free for reuse, and a tear-down
  // that still found it in the slot could signal an unrelated process.
  slot->clear();
  EXPECT_EQ(::waitpid(ended, nullptr, 0), ended);
}

// The script writes its noise before it binds the port. A pipe that nobody reads fills up and
// blocks the writer, so reaching "running" already shows that stderr is being drained. The sizes
// are chosen to force one rotation: 24,000 lines of 99 bytes are 2,376,000 bytes, more than the
// 2,097,152 one file may hold.
TEST_F(LlamaServerTest, NoisyStderrIsDrainedRotatedAndRepaired) {
  start_with("noisy");
  const auto& spec = vision_spec();
  post_start(spec.id);
  auto status = wait_until_not_starting(spec.id);
  ASSERT_EQ(status.state, settings::ServerState::running) << status.error.value_or("");
  const auto log = dir_.path / "data" / "logs" / "llama_server_stderr.log";
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The last line written. Once it is in the file, all that came before it has been handled too,
  // rotation included.
  testing::wait_until([&] { return read(log).find("after the long line") != std::string::npos; }, 30s);
  const auto live = read(log);
  const auto rotated = read(fs::path(log.string() + ".1"));
  EXPECT_FALSE(rotated.empty());
  // The rotated file may reach 2 MiB and not more; the rest of the noise and the three special
  // lines are in the live file.
  EXPECT_LE(rotated.size(), 2'097'152u);
  // The bytes FF and FE are invalid in UTF-8. Each one is replaced by U+FFFD, which is EF BF BD,
  // so two bad bytes give two replacement characters and the text around them stays.
  EXPECT_NE(live.find("invalid \xEF\xBF\xBD\xEF\xBF\xBD utf8\n"), std::string::npos);
  // The line of 1,000,000 characters is cut to 16,384. The line breaks on both sides pin the exact
  // length, and the following line shows that the cut swallowed nothing after it.
  EXPECT_NE(live.find("\n" + std::string(16'384, 'L') + "\nafter the long line\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Engine output can hold private text, so the file is readable by its owner alone, and so is the
  // directory below (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  (void)send("POST", "/api/llama/server/stop?model_id=" + spec.id, auth());
}

// The cases pin which check wins when several would fail: a malformed query is refused even
// without a key, then comes the key, then the model id, then the range of the context. The model
// files are left out on purpose, so a request that passes these checks meets the missing files
// last.
TEST_F(LlamaServerTest, RouteRefusalsInTheirOrder) {
  start_with("ok", false);
  const auto& vision = vision_spec();
  // Some rows have no figure for memory per context token. If the catalog has none of these, the
  // pointer stays null and the case below is left out.
  const models::LlamaModelSpec* no_kv = nullptr;
  for (const auto& row : models::LLAMA_CATALOG) {
    if (!row.kv_bytes_per_token) no_kv = &row;
  }
  struct Case {
    std::string target;
    bool with_key;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/api/llama/server/start", false, 400, "Failed to deserialize query string: missing field `model_id`"},
      {"/api/llama/server/stop", false, 400, "Failed to deserialize query string: missing field `model_id`"},
      {"/api/llama/server/start?model_id=x&context_override=abc", false, 400,
       "Failed to deserialize query string: context_override: invalid digit found in string"},
      {"/api/llama/server/start?model_id=" + vision.id, false, 401, ""},
      {"/api/llama/server/start?model_id=nope", true, 404,
       R"({"error":"'nope' is not a real RIZE Viraro catalog entry"})"},
      {"/api/llama/server/stop?model_id=nope", true, 404,
       R"({"error":"'nope' is not a real RIZE Viraro catalog entry"})"},
      {"/api/llama/server/start?model_id=" + vision.id + "&context_override=0", true, 400,
       "{\"error\":\"context_override must be between 1 and this model's catalog context length (" +
           std::to_string(vision.context_length) + ")\"}"},
      {"/api/llama/server/stop?model_id=" + vision.id, true, 200, R"({"stopped":true})"},
  };
  if (no_kv != nullptr) {
    // The override equals the row's full context length, which is within the allowed range. The
    // refusal can therefore come just from the missing estimate and not from the range check.
    cases.push_back(
        {"/api/llama/server/start?model_id=" + no_kv->id + "&context_override=" + std::to_string(no_kv->context_length),
         true, 400,
         R"({"error":"This model has no known reduced-context RAM estimate \u2014 its memory scaling with )"
         R"(context isn't verified, so a smaller context can't be safely offered."})"});
  }
  for (const auto& c : cases) {
    auto reply = send("POST", c.target, c.with_key ? auth() : testing::Headers{});
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 401) {
      EXPECT_NE(reply.body.find("authentication_error"), std::string::npos);
    } else {
      // JSON bodies are parsed and dumped again on both sides, so spacing doesn't matter. The
      // query errors are plain text, which doesn't parse, and are compared as they are.
      EXPECT_EQ(json::parse(reply.body).ok() ? json::dump(json::parse(reply.body).value()) : reply.body,
                json::parse(c.body).ok() ? json::dump(json::parse(c.body).value()) : c.body)
          << c.target;
    }
  }
  // A Load of a model whose files are missing (never set up, or deleted) starts nothing and leaves no failed row.
  const auto refused = post_start(vision.id);
  // Refused at the route, before an instance is created, so the status list gets no row for a
  // model that could never have started.
  EXPECT_EQ(refused.status, 412u);
  EXPECT_EQ(json::parse(refused.body).value(), (json::Value{{"error", engine::not_set_up_load_text()}}));
  EXPECT_EQ(manager_->find_instance(vision.id), nullptr);
}

// Three supervisor ticks are run by hand against an engine that has turned unhealthy. The first
// two just count; the third restarts the engine and clears the count.
TEST_F(LlamaServerTest, SupervisorRestartsAfterThreeFailedHealthChecks) {
  start_with("flaky");
  const auto& spec = vision_spec();
  post_start(spec.id);
  ASSERT_EQ(wait_until_not_starting(spec.id).state, settings::ServerState::running);
  const pid_t first = stand_in_record()["pid"].get<int>();
  // Names the first engine's PID. The restarted process has another PID and so is healthy; a mere
  // "be sick" marker would make the replacement fail as well. The stream is closed at once, so the
  // next health check already sees it.
  std::ofstream(out_.string() + ".sick") << first;
  // Belongs to the caller and carries the counts from one tick to the next; a new map for each
  // tick would never get to three.
  HealthFailures failures;
  auto tick = [&] {
    // The tick runs on the gateway's executor, where the state it touches is used, while this
    // thread waits for its end with a limit.
    auto done =
        boost::asio::co_spawn(ctx().executor, supervisor_tick(ctx(), *manager_, failures), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  };
  tick();
  tick();
  EXPECT_EQ(failures[spec.id], 2u);
  EXPECT_EQ(instance_status(spec.id).load_generation, 1u);
  tick();
  // Read without a wait: the third tick returns after the restart is complete. Generation 2 shows
  // that it was a new load and not a recovered process.
  auto status = instance_status(spec.id);
  EXPECT_EQ(status.state, settings::ServerState::running);
  EXPECT_EQ(status.load_generation, 2u);
  EXPECT_FALSE(process_alive(first));
  // The entry has to go with the restart, or the new engine's first failed check would already
  // count as the fourth.
  EXPECT_FALSE(failures.contains(spec.id));
  const auto url = "http://127.0.0.1:" + std::to_string(block_.first) + "/health";
  auto lines = log_summaries("llama_health_supervisor");
  EXPECT_EQ(std::ranges::count(
                lines, "RIZE Viraro server for '" + spec.id + "' /health check failed (3/3 consecutive) \u2014 " + url),
            1);
  EXPECT_EQ(
      std::ranges::count(lines, "RIZE Viraro server for '" + spec.display_name +
                                    "' failed 3 consecutive /health checks (~45s unresponsive) \u2014 auto-restarting"),
      1);
  (void)send("POST", "/api/llama/server/stop?model_id=" + spec.id, auth());
}

TEST_F(LlamaServerTest, SupervisorEndsAStuckStartWithoutWaitingForIt) {
  // Puts the start's own readiness limit far beyond the clock jump below, so that it is the
  // supervisor that ends the attempt and not the start itself.
  start_with("never", true, [](LlamaEngineOptions& o) { o.readiness.limit = 24h; });
  const auto& spec = vision_spec();
  post_start(spec.id);
  testing::wait_until([&] { return fs::exists(out_); }, 30s);
  // One second past the 600 s after which the supervisor takes a start for stuck. It is advanced
  // after the spawn, so the whole jump counts for the attempt.
  clock_->advance(601s);
  HealthFailures failures;
  // Returns although the start never got healthy: the tick kills the engine and doesn't wait for
  // the start to finish.
  boost::asio::co_spawn(ctx().executor, supervisor_tick(ctx(), *manager_, failures), boost::asio::use_future).get();
  auto status = wait_until_not_starting(spec.id);
  EXPECT_EQ(status.state, settings::ServerState::failed);
  // The text comes from the start itself, which sees its child end by signal 9 and fails in its
  // usual way. The supervisor's kill thus ends the attempt without setting the status on its own.
  EXPECT_NE(status.error.value_or("").find("the process exited with signal: 9 (SIGKILL) before becoming healthy"),
            std::string::npos)
      << status.error.value_or("");
  EXPECT_FALSE(process_alive(stand_in_record()["pid"].get<int>()));
  auto lines = log_summaries("llama_health_supervisor");
  EXPECT_EQ(std::ranges::count(lines, "RIZE Viraro server for '" + spec.id +
                                          "' has been stuck in Starting for over 600s with no progress \u2014 "
                                          "force-stopping the wedged attempt"),
            1);
}

TEST_F(LlamaServerTest, AnEarlierRunsEngineInsideTheDataDirectoryIsKilledAtStartUp) {
  // An engine of an earlier run: it carries an engine key, its command line names the data directory and the
  // engine, and it listens on the first port of the block.
  const auto program = dir_.path / "data" / "com.velmox.zorvane" / "llama-engine" / "llama-server";
  fs::create_directories(program.parent_path());
  // Makes write_stand_in place the script inside the data directory. It is put back below, or
  // start_with would write its engine there too.
  bin_ = program.parent_path();
  write_stand_in("ok");
  // Drives the wait for the orphan's exit at the end. Declared before the orphan and so destroyed
  // after it.
  boost::asio::io_context io;
  // Started through the interpreter, so the command line seen from outside contains the script's
  // path in the data directory. The key goes into the environment as for a real engine: without it
  // the scan would treat the process as foreign and leave it alone.
  auto orphan = spawn_with_drained_stderr(
      SpawnCommand{"/usr/bin/python3",
                   {program.string(), "--port", std::to_string(block_.first), "-c", "8192", "-np", "1", "-m", "x.gguf"},
                   {{"LLAMA_API_KEY", new_engine_key()}}},
      dir_.path / "orphan.log");
  ASSERT_TRUE(orphan.ok());
  // The scan looks at ports that are listened on. If the gateway started before the orphan had
  // bound its port, there would be nothing to find.
  ASSERT_TRUE(testing::wait_until([&] { return testing::accepts_connections(block_.first); }, 60s))
      << "the earlier run's engine never listened; it "
      << (process_alive((*orphan)->child().pid()) ? "still runs" : "has ended");
  bin_ = dir_.path / "bin";
  start_with("ok");
  const auto& spec = vision_spec();
  post_start(spec.id);  // waits for the start-up scan, which holds the start lock
  ASSERT_EQ(wait_until_not_starting(spec.id).state, settings::ServerState::running);
  const auto killed =
      "Found and terminated an orphaned RIZE Viraro on port " + std::to_string(block_.first) +
      " left running from a previous gateway restart or crash \u2014 starting clean, as if it were never "
      "there.";
  EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), killed), 1);
  // An engine of ours is killed and logged; alerts are for processes that were left running.
  EXPECT_TRUE(ctx().orphan_alerts->list().empty());
  // This test is the orphan's parent, so the killed process stays a zombie until it is waited for
  // here.
  EXPECT_TRUE(run_until_exit(**orphan, io));
  (void)send("POST", "/api/llama/server/stop?model_id=" + spec.id, auth());
}

TEST_F(LlamaServerTest, SigtermToTheGatewayLeavesNoEngineBehind) {
  // The "fast" style forks and goes on with the block below in the child, without running the
  // program anew. The gateway is started inside that block, so its threads belong to the child.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The exit code tells how it went: 0 comes from the signal task's orderly end, 3 means that the
  // engine never ran, 4 that the signal didn't end the process within the sleep.
  EXPECT_EXIT(
      {
        start_with("ok");
        gateway::spawn_signal_task(started_.ctx, killers_);
        post_start(vision_spec().id);
        if (wait_until_not_starting(vision_spec().id).state != settings::ServerState::running) std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(60s);  // the signal task ends the process first
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
  // Parent and child share the test directory, so the record written by the child's engine can be
  // read here.
  const pid_t engine = stand_in_record()["pid"].get<int>();
  // The killed engine is reaped by whoever inherited it; its port is free again.
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(engine); }, 10s)) << "the engine outlived the gateway";
}

// Neighbour answers a test sets.
struct ScriptedNeighbours final : LlamaNeighbours {
  // Empty raises no objection. A verdict whose flag is true refuses the load; one with false and a
  // text lets it go on with a warning.
  std::optional<CapabilityVerdict> verdict;
  // Empty keeps the model loaded; a value makes the next supervisor tick unload it.
  std::optional<IdleUnload> idle;
  std::mutex primed_mutex;  // the loads are heard on the gateway's threads, read on the test's
  std::vector<std::string> primed;
  boost::asio::awaitable<std::optional<CapabilityVerdict>> capability(context::AppCtx&, const LlamaServerManager&,
                                                                      models::LlamaModelSpec, std::uint64_t,
                                                                      std::uint64_t) override {
    co_return verdict;
  }
  void prime_after_model_load(const std::string& id) override {
    std::lock_guard lock(primed_mutex);
    primed.push_back(id);
  }
  // Gives a copy made under the lock, so the caller can look at it while further loads are being
  // reported.
  std::vector<std::string> primed_models() {
    std::lock_guard lock(primed_mutex);
    return primed;
  }
  bool busy(context::AppCtx&, const std::string&) override { return false; }
  std::optional<IdleUnload> idle_unload_reason(context::AppCtx&, std::uint64_t, const std::string&, bool,
                                               std::optional<std::chrono::steady_clock::time_point>) override {
    return idle;
  }
};

// Set-up answers a test sets: the step, and what installing an engine build gives.
struct ScriptedSetup final : LlamaSetup {
  // "done" lets a load pass. A step still in progress, such as "downloading_model", refuses it,
  // while "failed" doesn't stand in its way.
  std::string step = "done";
  // Fails unless a test sets a path, so a start that unexpectedly reaches the installer can't
  // succeed unnoticed.
  Result<fs::path> install = fail("no installer in this test");
  // Filled on the gateway's side without a lock; the tests read it after the start has settled.
  std::vector<std::string> installed_tags;
  std::string setup_step(const fs::path&, const models::LlamaModelSpec&) override { return step; }
  boost::asio::awaitable<Result<fs::path>> install_engine(context::AppCtx&, const models::LlamaEngineBuild& build,
                                                          std::shared_ptr<std::atomic<bool>>) override {
    installed_tags.push_back(build.tag);
    co_return install;
  }
};

// One gateway is led through a refusal by set-up, a refusal by capability, a load with a warning
// and an idle unload, by changing the scripted answers between requests. The order matters: each
// step starts from the state the one before has left.
TEST_F(LlamaServerTest, NeighboursRefuseSetUpAndCapabilityAndHearOfLoads) {
  auto neighbours = std::make_shared<ScriptedNeighbours>();
  auto setup = std::make_shared<ScriptedSetup>();
  start_with("ok", true, [&](LlamaEngineOptions& o) {
    o.neighbours = neighbours;
    o.setup = setup;
    // A load measured on the test clock, which stands still, would take 0, and the check for a
    // cost above 0 would fail.
    o.clock = system_clock();  // a load's measured time
  });
  const auto& spec = vision_spec();
  setup->step = "downloading_model";
  auto refused = post_start(spec.id);
  // Refused by the route itself with 409, before a start task exists. The capability refusal below
  // is found by that task, so there the route has already answered 202.
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(
      refused.body,
      "{\"error\":\"Setup is still in progress \u2014 wait for it to finish (or fail) before loading the model.\"}");
  setup->step = "failed";
  // Blocked without a reason of its own, so the error has to be the general sentence.
  neighbours->verdict = CapabilityVerdict{true, std::nullopt};
  ASSERT_EQ(post_start(spec.id).status, 202u);
  auto status = wait_until_not_starting(spec.id);
  EXPECT_EQ(status.error, "This machine doesn't meet the real requirements to load this model safely.");
  // The generation counts real loads; a refusal before the spawn leaves it at 0.
  EXPECT_EQ(status.load_generation, 0u);

  neighbours->verdict = CapabilityVerdict{false, "tight on memory"};
  ASSERT_EQ(post_start(spec.id).status, 202u);
  // The instance still reads "failed" from the refusal before, which would satisfy the other wait
  // at once.
  ASSERT_EQ(wait_for_state(spec.id, settings::ServerState::running).state, settings::ServerState::running);
  EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), "Proceeding despite a capacity warning: tight on memory"),
            1);
  EXPECT_GT(ctx().services.reload_costs->get(context::EngineId::LlamaCpp, spec.id).value_or(0), 0);
  // The neighbours may be told shortly after the state has turned "running", so the call is waited
  // for and not expected at once.
  testing::wait_until([&] { return !neighbours->primed_models().empty(); }, 30s);
  EXPECT_EQ(neighbours->primed_models(), std::vector<std::string>{spec.id});

  // Idle long enough, with free memory unknown: unloaded at the next tick.
  neighbours->idle = IdleUnload{1200, true};
  HealthFailures failures;
  boost::asio::co_spawn(ctx().executor, supervisor_tick(ctx(), *manager_, failures), boost::asio::use_future).get();
  EXPECT_EQ(instance_status(spec.id).state, settings::ServerState::stopped);
  EXPECT_EQ(std::ranges::count(log_summaries("llama_health_supervisor"),
                               "Freeing the RIZE Viraro server process for '" + spec.id + "' (" + spec.claude_alias +
                                   ") \u2014 genuinely idle for 1200s, never dispatched to since it loaded (past the "
                                   "configured 900s idle_unload_secs), so a loaded-but-idle model doesn't stay "
                                   "resident, holding memory with nothing routing to it"),
            1);
}

// With no engine in the search directories the start has to ask the installer. The first round
// lets the install fail, the second hands back the script as the installed engine.
TEST_F(LlamaServerTest, AStartWithoutABinaryInstallsTheBuildFirst) {
  const auto& spec = vision_spec();
  const std::string tag = spec.engine_build->tag;
  const std::string refusal = "Zorvane doesn't yet manage the '" + tag + "' RIZE Viraro build on this OS/architecture.";
  auto neighbours = std::make_shared<ScriptedNeighbours>();
  auto setup = std::make_shared<ScriptedSetup>();
  auto start_without_machine_build = [&] {
    start_with("ok", true, [&](LlamaEngineOptions& o) {
      o.neighbours = neighbours;
      o.setup = setup;
      // Runs after the defaults are set and replaces the directory that holds the script. The
      // script itself is still written, and the second round uses it as the result of the install.
      o.binary_search_dirs = {dir_.path / "no-engine-here"};
    });
  };

  setup->install = fail(refusal);
  start_without_machine_build();
  ASSERT_EQ(post_start(spec.id).status, 202u);
  auto status = wait_until_not_starting(spec.id);
  EXPECT_EQ(status.state, settings::ServerState::failed);
  EXPECT_EQ(status.error, refusal);
  EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), "Failed to start the local RIZE Viraro: " + refusal), 1);
  EXPECT_FALSE(fs::exists(out_)) << "no engine may be spawned";
  // The installer was asked once, for exactly the build the catalog row names; a failed install
  // isn't tried again within the same start.
  EXPECT_EQ(setup->installed_tags, std::vector<std::string>{tag});
  TearDown();

  setup->install = bin_ / "llama-server";
  start_without_machine_build();
  ASSERT_EQ(post_start(spec.id).status, 202u);
  EXPECT_EQ(wait_until_not_starting(spec.id).state, settings::ServerState::running);
  EXPECT_TRUE(fs::exists(out_));
  // A start that first had to install its engine tells nothing about what a reload costs.
  EXPECT_FALSE(ctx().services.reload_costs->get(context::EngineId::LlamaCpp, spec.id));
  // The set-up object outlives both gateways, so its list holds one request from each round.
  EXPECT_EQ(setup->installed_tags.size(), 2u);
}

TEST_F(LlamaServerTest, StartHoldsTheGgufHeaderAgainstTheCatalog) {
  auto entry = testing::llama_entry("zv-header-check");
  // The spaces and the capital are deliberate. The file saying "qwen3" is accepted and the refusal
  // shows 'Qwen3', so the name is trimmed and compared without regard to case.
  entry["gguf_architecture"] = " Qwen3 ";
  entry["engine_channel"]["tag"] = models::default_llama_engine_build().tag;
  std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
  // Changes the catalog of the whole process, not of one gateway, so the entry is there in all
  // rounds below.
  ASSERT_TRUE(models::instance().apply_entries(std::move(entries)).at(0).applied());
  const auto* fetched = models::llama_catalog::find_spec("zv-header-check");
  ASSERT_NE(fetched, nullptr);
  const auto data = dir_.path / "data";

  struct Case {
    const models::LlamaModelSpec* spec;
    std::string bytes;
    bool starts;
    std::string line;  // the Live Log line ("llama_server") the case must leave; for a refusal, the error
  };
  const auto fetched_file = models::llama_catalog::model_path(data, *fetched).string();
  const auto builtin_file = models::llama_catalog::model_path(data, vision_spec()).string();
  // Just a declared architecture that differs from the file's stops the start. The other three go
  // on and leave a line: the read time, which is 0.0ms because the test clock stands still, an
  // expert count of 8 on a row classified as dense, and a header that can't be read. In the last
  // one the bytes 103, 103, 117, 102 are "gguf" in small letters.
  const std::vector<Case> cases = {
      {fetched, testing::gguf_header_of("llama"), false,
       "this model's catalog entry declares GGUF architecture 'Qwen3' but the real file at " + fetched_file +
           " is 'llama' \u2014 refusing to start rather than letting the engine fail with a confusing 'unknown model "
           "architecture' error. The entry is wrong, not the engine. (Note the GGUF architecture is not the Hugging "
           "Face model_type: e.g. a config saying 'qwen4_exp' is 'qwen4exp' in the GGUF.)"},
      {fetched, testing::gguf_header_of("qwen3"), true, "GGUF introspection for " + fetched_file + " took 0.0ms"},
      {&vision_spec(), testing::gguf_header_of("llama", 8), true,
       "the catalog classifies this model as Dense, but the real GGUF declares expert_count=8 \u2014 this looks like "
       "an MoE artifact (real file: " +
           builtin_file +
           ") \u2014 starting anyway, this is a catalog data-accuracy "
           "defect, not something that stops the engine loading the file"},
      {&vision_spec(), "gguf", true,
       "couldn't read the GGUF header at " + builtin_file + " to cross-check its declared architecture (" +
           builtin_file +
           " is not a GGUF file: expected magic bytes b\"GGUF\", found [103, 103, 117, 102]) \u2014 "
           "starting anyway and letting the engine decide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(out_);
    start_with("ok", true);
    const auto file = models::llama_catalog::model_path(data, *c.spec);
    fs::create_directories(file.parent_path());
    // Has to follow start_with, which writes its own placeholder over the built-in row's file. The
    // old content is cut off, so nothing of an earlier round's header is left behind.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    ASSERT_EQ(post_start(c.spec->id).status, 202u);
    const auto status = wait_until_not_starting(c.spec->id);
    EXPECT_EQ(status.state, c.starts ? settings::ServerState::running : settings::ServerState::failed);
    EXPECT_EQ(fs::exists(out_), c.starts);
    if (!c.starts) {
      EXPECT_EQ(status.error, c.line);
    }
    // Holds for refusals as well: the header check logs its own text without the "Failed to start"
    // prefix used for other failures.
    EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), c.line), 1);
    TearDown();
  }
}

// A model that streams its experts from disk starts only on an engine whose help (standard output, then standard
// error) lists "--moe-stream", asked just before the spawn. An engine whose help lacks it, or hangs past the limit
// (and is killed there), refuses the start with nothing spawned.
TEST_F(LlamaServerTest, ComposedMoeStreamingStartsOnlyOnAnEngineThatListsTheFlag) {
  auto entry = testing::llama_entry("zv-moe-stream");
  // These settings come back as flags further down: the cache of 6 as "6G" and the 2 threads as
  // "2".
  entry["moe_stream"] = {{"cache_gib", 6}, {"io_threads", 2}, {"decode_tok_s_range", {10, 20}}};
  std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
  ASSERT_TRUE(models::instance().apply_entries(std::move(entries)).at(0).applied());
  const auto* spec = models::llama_catalog::find_spec("zv-moe-stream");
  ASSERT_NE(spec, nullptr);
  const auto data = dir_.path / "data";
  // The build's managed install is taken without a probe: the only "--help" asked is the start's own.
  const auto engine = managed_engine_binary_path(data, *spec->engine_build);
  const std::string refusal =
      "this model needs MoE expert-disk-streaming, but the engine at " + engine.string() +
      " does not support --moe-stream. That feature is not in upstream llama.cpp \u2014 it only exists in Zorvane's "
      "custom Orvex engine channel, so this entry must pin that channel via engine_release/engine_channel. Refusing "
      "to start rather than passing a flag the engine will reject with an unrecognized-argument error.";
  const fs::path help_pid_file = out_.string() + ".help";
  // "moe" prints the flag on standard error, "ok" answers the help without it, and "help_hangs"
  // never answers. The last two have to end in the same refusal.
  for (const std::string mode : {"moe", "ok", "help_hangs"}) {
    SCOPED_TRACE(mode);
    const bool starts = mode == "moe";
    fs::remove(out_);
    // The probe has a clock of its own, so the help's limit can be made to run out without moving
    // the gateway's time.
    auto probe_clock = std::make_shared<ManualClock>();
    start_composed_with(mode, [&](LlamaEngineOptions& o) {
      o.binary_probe = std::make_shared<capability::LlamaBinaryProbe>(probe_clock);
    });
    fs::create_directories(engine.parent_path());
    // After start_composed_with, which writes the script for this mode. The copy keeps the execute
    // permission, and overwriting is needed from the second mode on, when the managed path already
    // holds the previous script.
    fs::copy_file(bin_ / "llama-server", engine, fs::copy_options::overwrite_existing);
    const auto model = models::llama_catalog::model_path(data, *spec);
    fs::create_directories(model.parent_path());
    std::ofstream(model, std::ios::binary | std::ios::trunc) << testing::gguf_header_of("qwen3");

    ASSERT_EQ(post_start(spec->id).status, 202u);
    pid_t help_pid = 0;
    if (mode == "help_hangs") {
      // Time passes once the help waits on its limit and the engine sleeps in it.
      ASSERT_TRUE(probe_clock->wait_for_listeners(1, 60s));
      ASSERT_TRUE(testing::wait_until([&] { return fs::exists(help_pid_file); }, 60s));
      std::ifstream(help_pid_file) >> help_pid;
      probe_clock->advance(5s);
    }
    const auto status =
        wait_for_state(spec->id, starts ? settings::ServerState::running : settings::ServerState::failed);
    // The script answers "--help" before it writes its record, so the file stays absent when
    // nothing but the help was asked.
    EXPECT_EQ(fs::exists(out_), starts);
    if (starts) {
      EXPECT_EQ(status.state, settings::ServerState::running) << status.error.value_or("");
      const auto record = stand_in_record();
      const auto args = record["args"].get<std::vector<std::string>>();
      const std::vector<std::string> flags = {"--moe-stream", "--moe-stream-cache", "6G", "--moe-stream-io-threads",
                                              "2"};
      // Searches for the five arguments as one unbroken run, so each value has to stand right
      // behind its flag.
      EXPECT_NE(std::search(args.begin(), args.end(), flags.begin(), flags.end()), args.end()) << record["args"].dump();
    } else {
      EXPECT_EQ(status.error, refusal);
      EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), "Failed to start the local RIZE Viraro: " + refusal),
                1);
    }
    // Set in the hanging mode alone; in the others there is no PID to check.
    if (help_pid != 0) {
      EXPECT_FALSE(process_alive(help_pid)) << "the hanging help outlived its limit";
    }
    TearDown();
  }
}

// The shipped composition judges a load against the machine before anything is spawned: a machine too small
// refuses it with the verdict's text (the capability route says the same), a warning alone lets it go on with
// its line, and a check that never finishes ends the start with the time-limit text.
TEST_F(LlamaServerTest, ComposedStartsAreJudgedAgainstTheMachine) {
  const auto& spec = vision_spec();
  // A drafter model is loaded along with the main one, so its size counts towards the need; rows
  // without one add nothing.
  const auto need = spec.required_ram_bytes + (spec.drafter ? spec.drafter->size_bytes : 0);
  const std::string too_small = "This model needs ~" + calibration::gigabytes_0(need) +
                                "GB of RAM; this machine has 1GB total. This hardware can't run it safely, "
                                "regardless of what else is running.";
  const std::string timed_out =
      "the real machine-capability check (disk/RAM/engine-binary probe) didn't finish within 30s \u2014 the app's "
      "own data directory may be on a stalled or disconnected volume";
  struct Case {
    std::function<void(testing::FixedMachine&)> machine;
    bool starts;
    std::string line;  // the Live Log line ("llama_server") the case must leave; for a refusal, the error
    // The default for cases that aren't about the limit, so they can leave it out.
    std::chrono::nanoseconds limit = 30s;
  };
  // A total of 1,000,000,000 bytes is the "1GB" in the refusal. The machine left untouched has an
  // unknown total, which warns but doesn't block.
  const std::vector<Case> cases = {
      {[](testing::FixedMachine& m) { m.set_total(1'000'000'000); }, false, too_small},
      {[](testing::FixedMachine&) {}, true,
       "Proceeding despite a capacity warning: Couldn't determine this machine's total memory \u2014 proceed with "
       "caution."},
      // A probe that never answers outlasts any limit; one of 0 is reached at once.
      {[](testing::FixedMachine& m) { m.stall_memory_reads(); }, false, timed_out, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(out_);
    // A new machine for each case, since a total or a stall set on the last one would otherwise
    // carry over.
    machine_ = std::make_shared<testing::FixedMachine>();
    c.machine(*machine_);
    start_composed_with("ok", [&](LlamaEngineOptions& o) { o.capability_check_limit = c.limit; });
    if (!c.starts && c.line == too_small) {
      // Asked before the start and without a key. Route and start have to give the same text, so
      // the dashboard can't announce something other than what a load then does.
      const auto verdict = json::parse(send("GET", "/api/llama/capability?model_id=" + spec.id).body).value();
      EXPECT_EQ(verdict["hard_blocked"], true);
      EXPECT_EQ(verdict["warning"], too_small);
    }
    ASSERT_EQ(post_start(spec.id).status, 202u);
    const auto status = c.starts ? wait_for_state(spec.id, settings::ServerState::running)
                                 : wait_for_state(spec.id, settings::ServerState::failed);
    EXPECT_EQ(status.state, c.starts ? settings::ServerState::running : settings::ServerState::failed);
    EXPECT_EQ(fs::exists(out_), c.starts) << "an engine is spawned only for a load the machine can take";
    if (!c.starts) {
      EXPECT_EQ(status.error, c.line);
      // No load took place, also in the case that ran into the time limit.
      EXPECT_EQ(status.load_generation, 0u);
    }
    EXPECT_EQ(std::ranges::count(log_summaries("llama_server"), c.line), 1);
    TearDown();
  }
}

// Vadud1's pick auto-loaded for a client on an engine that listens but never turns healthy: at autoload_wait_secs
// the start is dropped, its engine ended with it and the client answered, not at the readiness limit (which this
// test's clock never reaches); the attempt the drop marked failed then reads as stopped, without a stop line that
// nobody asked for.
TEST_F(LlamaServerTest, ComposedAutoLoadPastItsWaitEndsItsEngineAndAnswersAtTheBound) {
  const auto& spec = vision_spec();
  start_composed_with("never");
  const engine::EngineSet& engines = *ctx().services.engines;
  // The model's files are found in the background after the gateway has started; the message below
  // needs a model that already counts as provisioned.
  ASSERT_TRUE(testing::wait_until([&] { return engines.llama.runtime->is_provisioned(ctx(), spec.id); }));
  settings::GuardSettingsPatch patch;
  patch.autoload_wait_secs = 20;
  ASSERT_TRUE(ctx().state->set_guard_settings(patch).save.ok());
  // Makes this row the active pick, so that the request for "claude-vadud1" has to load it first.
  state::Vadud1State pick;
  pick.active_claude_alias = spec.claude_alias;
  pick.active_engine = state::Vadud1Engine::llama_cpp;
  ASSERT_TRUE(ctx().state->set_vadud1_state(pick).ok());

  // Runs on another thread because the call blocks until the load ends or is given up, while this
  // thread has to move the clock meanwhile.
  auto reply = std::async(std::launch::async, [&] {
    return send("POST", "/v1/messages", {{"x-api-key", key()}, {"content-type", "application/json"}},
                R"({"model":"claude-vadud1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  });
  // Time is advanced once the engine exists; otherwise the start might be dropped before it has
  // spawned anything, and there would be no process to check.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(out_); }));
  const pid_t engine = stand_in_record()["pid"].get<int>();
  clock_->advance(20s);
  const bool ended = testing::wait_until([&] { return !process_alive(engine); }, 10s);
  EXPECT_TRUE(ended) << "the engine outlived the start it was spawned by";
  // Without this a failed check would turn into a hang, as the reply below might never come.
  if (!ended) ::kill(engine, SIGKILL);  // a start that holds on to it ends only with it
  const auto answered = reply.get();
  EXPECT_EQ(answered.status, 503u);
  EXPECT_NE(answered.body.find("'" + spec.claude_alias +
                               "' didn't finish loading within 20s \u2014 check the Local Models panel for its real "
                               "status and try again once it's ready."),
            std::string::npos)
      << answered.body;
  EXPECT_EQ(instance_status(spec.id).state, settings::ServerState::stopped);
  const auto inference = log_summaries("inference");
  EXPECT_NE(std::find(inference.begin(), inference.end(),
                      "'" + spec.claude_alias +
                          "' didn't finish loading within 20s \u2014 stopping the half-started attempt so it "
                          "doesn't stay wedged"),
            inference.end());
  for (const auto& line : log_summaries("llama_server")) {
    EXPECT_FALSE(line.starts_with("Stop requested for")) << "no one asked for a stop: " << line;
  }
}

// The dashboard's list of running GGUF models carries what the state file says of each: a model the user disabled
// and then loaded by hand is listed disabled, with its reason and time, and with its stored reasoning cap.
TEST_F(LlamaServerTest, ComposedModelListCompletesRunningRowsFromTheState) {
  const auto& spec = vision_spec();
  start_composed_with("ok");
  const std::string alias_routes = "/api/models/" + spec.claude_alias;
  // Disabled before it is loaded: a load asked for by hand goes through all the same, and the row
  // has to show both facts.
  ASSERT_EQ(send("POST", alias_routes + "/disable", auth()).status, 200u);
  ASSERT_EQ(send("POST", alias_routes + "/reasoning-effort", auth(), R"({"level":"medium"})").status, 204u);
  ASSERT_EQ(post_start(spec.id).status, 202u);
  ASSERT_EQ(wait_for_state(spec.id, settings::ServerState::running).state, settings::ServerState::running);

  // Taken from the state, so the time in the list can be compared with the stored one instead of
  // with a guess.
  const auto entry = ctx().state->disabled_entry(spec.claude_alias);
  ASSERT_TRUE(entry.has_value());
  const auto reply = send("GET", "/api/llama/models", auth());
  ASSERT_EQ(reply.status, 200u);
  const auto rows = json::parse(reply.body).value()["models"];
  ASSERT_EQ(rows.size(), 1u) << reply.body;
  EXPECT_EQ(rows[0]["name"], spec.id);
  EXPECT_EQ(rows[0]["disabled"], true);
  EXPECT_EQ(rows[0]["disabled_reason"], "manual");
  EXPECT_EQ(rows[0]["disabled_at_ms"], json::to_value(entry->disabled_at_ms));
  EXPECT_EQ(rows[0]["reasoning_effort_override"], "medium");

  // Enabling the model and clearing the cap change the state file's side alone. The engine keeps
  // running, so the second list shows that rows are completed anew for each request and not fixed
  // at load time.
  ASSERT_EQ(send("POST", alias_routes + "/enable", auth()).status, 204u);
  ASSERT_EQ(send("POST", alias_routes + "/reasoning-effort", auth(), R"({"level":null})").status, 204u);
  const auto cleared = json::parse(send("GET", "/api/llama/models", auth()).body).value()["models"];
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["disabled"], false);
  EXPECT_TRUE(cleared[0]["disabled_reason"].is_null());
  EXPECT_TRUE(cleared[0]["reasoning_effort_override"].is_null());
}

// After its engine crashed, the model stays in the RIZE Viraro's model list (as a failed instance does in the MLX
// list) until it is stopped or started again; it no longer counts as resident: it holds no memory, is no
// eviction candidate and is not the engine's resident model.
TEST_F(LlamaServerTest, ComposedModelListKeepsACrashedModelWhichHoldsNothing) {
  const auto& spec = vision_spec();
  start_composed_with("ok");
  ASSERT_EQ(post_start(spec.id).status, 202u);
  ASSERT_EQ(wait_for_state(spec.id, settings::ServerState::running).state, settings::ServerState::running);
  // Runs a coroutine on the gateway's executor and blocks for its result. Called from the test's
  // thread, so waiting here doesn't hold up the executor.
  auto on_the_gateway = [&](auto work) {
    return boost::asio::co_spawn(ctx().executor, std::move(work), boost::asio::use_future).get();
  };
  const auto other = models::LLAMA_CATALOG[1].id;
  // Asked on behalf of another catalog row, so that the loaded model counts. Being above 0 here
  // gives the zeros after the crash their meaning.
  EXPECT_GT(on_the_gateway(residency::total_reserved_ram_bytes(ctx(), context::EngineId::LlamaCpp, other)), 0u);

  ASSERT_EQ(::kill(stand_in_record()["pid"].get<int>(), SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value()[0]["state"] == "failed";
      },
      30s));
  const auto reply = send("GET", "/api/llama/models", auth());
  ASSERT_EQ(reply.status, 200u);
  const auto rows = json::parse(reply.body).value()["models"];
  ASSERT_EQ(rows.size(), 1u) << reply.body;
  EXPECT_EQ(rows[0]["name"], spec.id);

  const engine::EngineSet& engines = *ctx().services.engines;
  // The residency side and the engine side each have their own sum; both have to drop the crashed
  // model, or memory that is already free would go on blocking other loads.
  EXPECT_EQ(on_the_gateway(residency::total_reserved_ram_bytes(ctx(), context::EngineId::LlamaCpp, other)), 0u);
  EXPECT_EQ(on_the_gateway(engine::total_reserved_ram_bytes(ctx(), engines, other)), 0u);
  EXPECT_TRUE(on_the_gateway(residency::running_catalog_models(ctx())).empty());
  EXPECT_EQ(on_the_gateway(engines.llama.any_resident(ctx())), std::nullopt);
}

// A model Vadud1 loaded and pinned is freed by the shipped supervisor once it has been idle long enough: not while
// a call holds its side-call slot, not while the machine still has room for it (below four idle periods), then
// with its line, its Vadud1 pin released.
TEST_F(LlamaServerTest, ComposedSupervisorFreesAnIdleVadud1ModelUnlessBusyOrRoomy) {
  const auto& spec = vision_spec();
  const auto need = spec.required_ram_bytes + (spec.drafter ? spec.drafter->size_bytes : 0);
  // Large enough for the load to pass the capacity check, and a known total, so the supervisor can
  // weigh the free memory against the need.
  machine_->set_total(4 * need);
  start_composed_with("ok");
  settings::GuardSettingsPatch patch;
  patch.idle_unload_secs = 300;
  ASSERT_TRUE(ctx().state->set_guard_settings(patch).save.ok());
  ASSERT_EQ(post_start(spec.id).status, 202u);
  ASSERT_EQ(wait_for_state(spec.id, settings::ServerState::running).state, settings::ServerState::running);
  state::Vadud1State vadud1;
  vadud1.active_claude_alias = spec.claude_alias;
  vadud1.active_engine = state::Vadud1Engine::llama_cpp;
  vadud1.owned_local_model_id = spec.id;
  vadud1.auto_pinned = true;
  ASSERT_TRUE(ctx().state->set_vadud1_state(vadud1).ok());
  ASSERT_TRUE(ctx().state->pin_model(spec.claude_alias).ok());
  // 400 s lie between the 300 s idle limit and four times that, 1200 s. In this range free memory
  // decides whether the model stays.
  clock_->advance(400s);

  HealthFailures failures;
  auto tick = [&] {
    // The tick is finished when get() returns, so the state read next is already its result.
    boost::asio::co_spawn(ctx().executor, supervisor_tick(ctx(), *manager_, failures), boost::asio::use_future).get();
    return instance_status(spec.id).state;
  };
  auto side_call = boost::asio::co_spawn(
      ctx().executor, admission::acquire_streaming_admission_permit(ctx(), spec.id + ":sidecall", 1, {}, 600s, nullptr),
      boost::asio::use_future);
  auto permit = std::get<async::AdmissionPermit>(side_call.get());
  // Memory is made short before the first tick, so that nothing but the held slot can be the
  // reason why the model stays.
  machine_->set_available(need / 2);
  EXPECT_EQ(tick(), settings::ServerState::running) << "a call in flight keeps the model";
  permit.release();
  // Exactly the need is free now and the slot is released, so here it is the room alone that keeps
  // the model.
  machine_->set_available(need);
  EXPECT_EQ(tick(), settings::ServerState::running) << "below four idle periods, room for the model keeps it";
  EXPECT_TRUE(ctx().state->is_pinned(spec.claude_alias));
  machine_->set_available(need / 2);
  // The same shortage as in the first tick, this time with no call in flight. The clock hasn't
  // moved in between, which is why the line below says 400s.
  EXPECT_EQ(tick(), settings::ServerState::stopped);
  EXPECT_EQ(std::ranges::count(log_summaries("llama_health_supervisor"),
                               "Freeing the RIZE Viraro server process for '" + spec.id + "' (" + spec.claude_alias +
                                   ") \u2014 genuinely idle for 400s, never dispatched to since it loaded (past the "
                                   "configured 300s idle_unload_secs), so a loaded-but-idle model doesn't stay "
                                   "resident, holding memory with nothing routing to it"),
            1);
  EXPECT_FALSE(ctx().state->is_pinned(spec.claude_alias));
  // The automatic pin is given up in both places, the pin list and the Vadud1 state, while the
  // record of which model it owned stays.
  EXPECT_FALSE(ctx().state->get_vadud1_state().auto_pinned);
  EXPECT_EQ(ctx().state->get_vadud1_state().owned_local_model_id, spec.id);
}

// The auto-load's "another model is resident" rule reads the engine's first starting or running instance: while
// that one is still starting, no model counts as resident, although a later instance runs.
TEST_F(LlamaServerTest, ComposedAutoLoadSeesNoResidentModelBehindAStartingOne) {
  const auto& first = vision_spec();
  const auto& second = *testing::plain_gguf_rows(2)[1];
  ASSERT_NE(second.id, first.id);
  start_composed_with("ok");
  // The gateway start places the files of the usual row alone, so the second one needs its own, or
  // its start would be refused as not set up.
  place_files(second);
  ASSERT_EQ(post_start(first.id).status, 202u);
  // The first has to run before the second is started, so that it comes first in the engine's
  // order, which the rest of the test relies on.
  ASSERT_EQ(wait_for_state(first.id, settings::ServerState::running).state, settings::ServerState::running);
  ASSERT_EQ(post_start(second.id).status, 202u);
  ASSERT_EQ(wait_for_state(second.id, settings::ServerState::running).state, settings::ServerState::running);
  const engine::LocalEngineOps& ops = ctx().services.engines->llama;
  auto ask = [&] {
    return boost::asio::co_spawn(ctx().executor, ops.any_resident(ctx()), boost::asio::use_future).get();
  };
  const auto resident = ask();
  ASSERT_TRUE(resident.has_value());
  EXPECT_EQ(resident->id, first.id);

  // The first instance starts again on an engine that never turns healthy: it stays starting, first in order.
  ASSERT_EQ(send("POST", "/api/llama/server/stop?model_id=" + first.id, auth()).status, 200u);
  // Affects the next spawn only; the second engine keeps the script it has already loaded and
  // stays healthy.
  write_stand_in("never");
  ASSERT_EQ(post_start(first.id).status, 202u);
  ASSERT_EQ(wait_for_state(first.id, settings::ServerState::starting).state, settings::ServerState::starting);
  // Shows why the next answer is empty: the first instance found is the one still starting, and
  // the search doesn't go on to the running one behind it.
  const auto front =
      boost::asio::co_spawn(ctx().executor, ops.runtime->any_running(ctx()), boost::asio::use_future).get();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->state, settings::ServerState::starting);
  EXPECT_EQ(front->model_id, first.id);
  const auto behind = ask();
  // The text after the check is evaluated just when the check fails, that is when `behind` holds a
  // value, so reading its id is valid there.
  EXPECT_FALSE(behind.has_value()) << behind->id;
}

// An internal call queued behind the model's slot waits on the engine's own prefill witness in the shipped
// composition: while the engine's stderr shows the prefill advancing, the wait outlives its slice.
TEST_F(LlamaServerTest, ComposedQueuedCallsWaitWhileTheEnginesPrefillAdvances) {
  const auto& spec = vision_spec();
  start_composed_with("ok");
  settings::GuardSettingsPatch patch;
  // Length of one slice of the queue wait; the clock jump further down matches it.
  patch.admission_queue_wait_secs = 10;
  ASSERT_TRUE(ctx().state->set_guard_settings(patch).save.ok());
  ASSERT_EQ(post_start(spec.id).status, 202u);
  const auto port = wait_for_state(spec.id, settings::ServerState::running).port.value();

  auto witness = ctx().services.admission->witnesses->witness_for(context::EngineId::LlamaCpp, spec.id);
  ASSERT_NE(witness, nullptr);
  // The same object and not just an equal one: were there two, progress seen by one side would be
  // missed by the other.
  EXPECT_EQ(witness, manager_->find_instance(spec.id)->prefill_witness(llama_prefill_witness))
      << "one witness per engine child, shared with the dispatch";
  // Sends the request straight to the engine's port, past the gateway. The script then writes a
  // progress line to stderr, which the gateway reads and passes to the witness. Waiting for
  // exactly this count makes sure the line has arrived before the test goes on.
  auto prefill_reaches = [&](std::uint64_t tokens) {
    EXPECT_EQ(testing::send_request(port, "GET", "/progress/" + std::to_string(tokens)).status, 200u);
    return testing::wait_until(
        [&] {
          const auto latest = witness->latest();
          return latest && latest->processed_tokens == tokens;
        },
        30s);
  };
  // Sets a first reading before the call is queued, so that the 200 later on is an advance over a
  // known value.
  ASSERT_TRUE(prefill_reaches(100));

  const auto key = admission::llama_admission_key(spec.id, spec.n_slots, true);
  // Takes the model's slot and keeps it, so the next call has to queue.
  auto holding = boost::asio::co_spawn(
      ctx().executor, admission::acquire_streaming_admission_permit(ctx(), key.key, key.permits, {}, 600s, nullptr),
      boost::asio::use_future);
  auto permit = std::get<async::AdmissionPermit>(holding.get());
  // Counted after the slot is held and before the call is queued; one listener more then means
  // that the queued call is waiting on the clock.
  const auto listening = clock_->listener_count();
  auto queued =
      boost::asio::co_spawn(ctx().executor,
                            admission::admit_llama_call<int>(ctx(), spec.id, spec.n_slots, true,
                                                             []() -> boost::asio::awaitable<int> { co_return 7; }()),
                            boost::asio::use_future);
  // Without this wait the clock could jump before the slice has begun, and the slice would never
  // end.
  ASSERT_TRUE(clock_->wait_for_listeners(listening + 1, 30000ms)) << "the queued call waits for its slice";
  // Falls within the slice: the prefill goes from 100 to 200 while the call waits, and that is the
  // reason for granting it another slice.
  ASSERT_TRUE(prefill_reaches(200));
  clock_->advance(10s);
  // The slice ended: the wait either gave up or took another slice.
  ASSERT_TRUE(testing::wait_until(
      [&] { return queued.wait_for(0s) == std::future_status::ready || clock_->listener_count() == listening + 1; },
      30s));
  // The wait above ends in either outcome; this line tells them apart.
  ASSERT_NE(queued.wait_for(0s), std::future_status::ready) << "the wait gave up although the prefill advanced";
  permit.release();
  // Freeing the slot lets the call through, and the 7 shows that its own work was run and not an
  // admission error returned.
  const auto result = queued.get();
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 7);
}

// Decides which processes a start-up scan may kill, so one missing condition has to be enough for
// a no. A launcher script known by its name counts even outside the data directory, while an
// unknown tool inside it doesn't. An owner that can't be read counts as another user.
TEST(OwnEngineProcess, MarkersUserAndEngineKeyMustAllHold) {
  const fs::path data = "/home/u/.local/share/com.velmox.zorvane";
  const std::string managed = data.string() + "/llama-engine/b1/llama-b1/llama-server";
  const std::string model = " -m " + data.string() + "/models/x.gguf --port 8714";
  struct Case {
    ProcessIdentity process;
    bool own;
  };
  const std::vector<Case> cases = {
      {{managed + model, 1000, "k"}, true},
      {{"/usr/local/bin/llama-server" + model, 1000, "k"}, true},            // the machine's own build
      {{"/usr/local/bin/llama-server" + model, 1000, std::nullopt}, false},  // no engine key: not started by us
      {{managed + model, 1001, "k"}, false},                                 // another user
      {{managed + model, std::nullopt, "k"}, false},
      {{"/usr/local/bin/llama-server -m /srv/models/x.gguf", 1000, "k"}, false},  // not our data directory
      {{"/usr/bin/python3 " + data.string() + "/python-env/zorvane_mlx_launcher.py", 1000, "k"}, true},
      {{"/usr/bin/python3 /tmp/zorvane_mlx_launcher.py", 1000, "k"}, true},
      {{data.string() + "/bin/dflash-serve --model x", 1000, "k"}, true},
      {{data.string() + "/tool --serve", 1000, "k"}, false},  // markers missing
  };
  // 1000 is the user the scan runs as; the command line is printed to name the failing case.
  for (const auto& c : cases) EXPECT_EQ(is_own_engine_process(c.process, data, 1000), c.own) << c.process.command_line;
}

// A key differs on each call, so engines never share one. It is recognised by variable name and
// prefix together: another value in LLAMA_API_KEY doesn't count, and neither does the prefix
// standing alone without the variable.
TEST(EngineKey, IsFreshAndMarksTheEnvironmentThatHoldsIt) {
  const auto key = new_engine_key();
  EXPECT_TRUE(key.starts_with(kEngineKeyPrefix));
  EXPECT_EQ(key.size(), kEngineKeyPrefix.size() + 64);
  EXPECT_NE(key, new_engine_key());
  EXPECT_EQ(engine_key_in({"PATH=/bin", "LLAMA_API_KEY=" + key}), key);
  EXPECT_EQ(engine_key_in({"PATH=/bin", "LLAMA_API_KEY=other", std::string(kEngineKeyPrefix)}), std::nullopt);
}

}  // namespace
}  // namespace zv::engine::llama
