// Reading request bodies the way the gateway reads them (the strict parse and a route's record reader) for shapes
// whose bookkeeping could grow faster than the body: keys given twice, integers too wide for 64 bits, arrays nested
// to the depth limit, values nested too deep in a member the reader skips, one very long key with many members
// beneath it, and one checked member given many times. Each shape is read at the size of a body with distinct keys
// read in the same run, and the ratios to that anchor (and of 20 MB to 2 MB) are printed at the end: a reading that
// is linear in the body keeps them near 1 (and near 10 for the sizes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "openai/openai_responses.hpp"
#include "protocol/anthropic_request.hpp"
#include "settings/guard_settings.hpp"

namespace {

constexpr std::size_t kMB = 1000 * 1000;
// Wider than 64 bits: kept as a float beside its text.
constexpr std::string_view kWide = "123456789012345678901234567890";
// The containers a member value of the root object may open before the limit of 128 is reached.
constexpr std::size_t kDeepest = 127;

// What every body begins with: a request both client protocols read, then the shape's own members.
std::string head() { return R"({"model":"m","input":"hi","messages":[{"role":"user","content":"hi"}])"; }

std::string key(std::string_view prefix, std::size_t i) { return std::string(prefix) + std::to_string(i); }

// Members `"k<i>":<value>` until the body reaches `size`; `repeat`: then all of them once more.
std::string keyed(std::size_t size, std::string_view value, bool repeat) {
  std::string members;
  std::size_t count = 0;
  const std::size_t room = repeat ? size / 2 : size;
  while (members.size() < room) members += ",\"" + key("k", count++) + "\":" + std::string(value);
  return head() + (repeat ? members + members : members) + "}";
}

// Members each holding arrays nested to the limit, the innermost holding wide integers and an object that gives
// one key many times.
std::string deep_arrays(std::size_t size) {
  std::string inner = "[";
  for (int i = 0; i < 200; ++i) inner += std::string(kWide) + ",";
  inner += "{";
  for (int i = 0; i < 200; ++i) inner += "\"a\":1,";
  inner += "\"a\":1}]";
  const std::string member = std::string(kDeepest - 1, '[') + inner + std::string(kDeepest - 1, ']');
  std::string body = head();
  for (std::size_t i = 0; body.size() < size; ++i) body += ",\"" + key("d", i) + "\":" + member;
  return body + "}";
}

// Half the body messages, half lists nested `depth` deep in a member no reader asks for: deeper than the limit, each
// is skipped below it; within it, the same text is kept in the tree.
std::string nested_lists(std::size_t size, std::size_t depth) {
  std::string body = R"({"model":"m","input":"hi","messages":[)";
  const std::string message = R"({"role":"user","content":"hi"})";
  for (bool first = true; body.size() < size / 2; first = false) body += (first ? "" : ",") + message;
  body += R"(],"skipped":[)";
  const std::string lists = std::string(depth, '[') + std::string(depth, ']');
  for (bool first = true; body.size() < size; first = false) body += (first ? "" : ",") + lists;
  return body + "]}";
}

// One key of an eighth of the body whose object gives one key again and again (`wide`: distinct keys holding wide
// integers).
std::string long_key(std::size_t size, bool wide) {
  std::string body = head() + ",\"" + std::string(size / 8, 'x') + "\":{\"a\":1";
  for (std::size_t i = 0; body.size() < size; ++i) {
    body += wide ? ",\"" + key("w", i) + "\":" + std::string(kWide) : std::string(",\"a\":1");
  }
  return body + "}}";
}

// A member that the request checks, given again and again.
std::string repeated_checked(std::size_t size) {
  std::string body = head();
  while (body.size() < size) body += R"(,"top_p":1)";
  return body + "}";
}

struct Route {
  const char* name;
  std::function<bool(std::string_view)> read;  // whether the body was read without a refusal
};

const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"messages", [](std::string_view b) { return zv::protocol::parse_anthropic_body(b).ok(); }},
      {"responses", [](std::string_view b) { return zv::openai::parse_openai_responses_request(b).ok(); }},
      // The patch refuses the first unknown member; the parse before it is the cost.
      {"settings", [](std::string_view b) { return zv::json::read<zv::settings::GuardSettingsPatch>(b).ok(); }},
  };
  return all;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"distinct", [](std::size_t s) { return keyed(s, "1", false); }},
      {"repeated", [](std::size_t s) { return keyed(s, "1", true); }},
      {"wide", [](std::size_t s) { return keyed(s, kWide, false); }},
      {"wide_repeated", [](std::size_t s) { return keyed(s, kWide, true); }},
      {"deep_arrays", deep_arrays},
      {"too_deep", [](std::size_t s) { return nested_lists(s, 130); }},
      // The anchor of too_deep beside distinct: as many lists nested as deep as the limit lets the tree keep them.
      {"nested_kept", [](std::size_t s) { return nested_lists(s, 125); }},
      {"long_key", [](std::size_t s) { return long_key(s, false); }},
      {"long_key_wide", [](std::size_t s) { return long_key(s, true); }},
      {"repeated_checked", repeated_checked},
  };
  return all;
}

// The shapes read at 2 and 20 MB; the others at the size below, against the distinct anchor of that size.
bool at_both_sizes(std::string_view shape) {
  return shape == "distinct" || shape == "repeated" || shape == "wide" || shape == "wide_repeated";
}
constexpr std::size_t kOtherShapesSize = 8 * kMB;

std::string bench_name(std::string_view route, std::string_view shape, std::size_t size) {
  return "BM_ReadBody/" + std::string(route) + "/" + std::string(shape) + "/" + std::to_string(size / kMB) + "MB";
}

void register_all() {
  for (const Shape& shape : shapes()) {
    const std::vector<std::size_t> sizes =
        at_both_sizes(shape.name) ? std::vector<std::size_t>{2 * kMB, 20 * kMB} : std::vector{kOtherShapesSize};
    for (std::size_t size : sizes) {
      for (const Route& route : routes()) {
        benchmark::RegisterBenchmark(bench_name(route.name, shape.name, size).c_str(),
                                     [&shape, &route, size](benchmark::State& state) {
                                       const std::string body = shape.make(size);
                                       const bool accepted = route.read(body);
                                       for (auto _ : state) benchmark::DoNotOptimize(route.read(body));
                                       state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                                               static_cast<std::int64_t>(body.size()));
                                       state.counters["accepted"] = accepted ? 1 : 0;
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
      }
    }
  }
  // The anchor of the size the other shapes are read at.
  for (const Route& route : routes()) {
    benchmark::RegisterBenchmark(bench_name(route.name, "distinct", kOtherShapesSize).c_str(),
                                 [&route](benchmark::State& state) {
                                   const std::string body = keyed(kOtherShapesSize, "1", false);
                                   for (auto _ : state) benchmark::DoNotOptimize(route.read(body));
                                   state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                                           static_cast<std::int64_t>(body.size()));
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
}

// Keeps the CPU time per read of every benchmark (the median, when run with repetitions), for the ratios printed at
// the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && run.iterations > 0)) {
        cpu_ms_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nratios of CPU time per read (a linear reading keeps them near 1, and near 10 for 20MB/2MB):\n");
    for (const Route& route : routes()) {
      for (std::size_t size : {2 * kMB, 20 * kMB}) {
        for (const char* shape : {"repeated", "wide", "wide_repeated"}) {
          ratio(std::string(route.name) + " " + shape + "/distinct " + std::to_string(size / kMB) + "MB",
                bench_name(route.name, shape, size), bench_name(route.name, "distinct", size));
        }
      }
      for (const char* shape : {"distinct", "repeated", "wide", "wide_repeated"}) {
        ratio(std::string(route.name) + " " + shape + " 20MB/2MB", bench_name(route.name, shape, 20 * kMB),
              bench_name(route.name, shape, 2 * kMB));
      }
      for (const Shape& shape : shapes()) {
        if (at_both_sizes(shape.name)) continue;
        ratio(std::string(route.name) + " " + shape.name + "/distinct " + std::to_string(kOtherShapesSize / kMB) + "MB",
              bench_name(route.name, shape.name, kOtherShapesSize),
              bench_name(route.name, "distinct", kOtherShapesSize));
      }
      ratio(std::string(route.name) + " too_deep/nested_kept " + std::to_string(kOtherShapesSize / kMB) + "MB",
            bench_name(route.name, "too_deep", kOtherShapesSize),
            bench_name(route.name, "nested_kept", kOtherShapesSize));
    }
  }

 private:
  void ratio(const std::string& label, const std::string& over, const std::string& under) const {
    const auto a = cpu_ms_.find(over);
    const auto b = cpu_ms_.find(under);
    if (a == cpu_ms_.end() || b == cpu_ms_.end() || b->second <= 0) return;
    std::printf("  %-46s %8.2f\n", label.c_str(), a->second / b->second);
  }

  std::map<std::string, double> cpu_ms_;
};

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
