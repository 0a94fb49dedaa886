#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "admission/per_model_admission.hpp"
#include "log/log.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zv::admission::AdmissionResult;
using zv::admission::PerModelAdmission;
using zv::async::AdmissionPermit;

// One admit and release of a free model permit, inside a running coroutine.
static void BM_AdmitReleaseUncontended(benchmark::State& state) {
  asio::io_context io;
  auto clock = std::make_shared<zv::ManualClock>();
  zv::log::LogStore log(clock);
  PerModelAdmission admission(clock);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto admit = admission.acquire_with_witness(log, "model", 1, {30s, 600s}, nullptr, {});
          AdmissionResult admitted = co_await std::move(admit);
          std::get<zv::async::AdmissionPermit>(admitted).release();
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_AdmitReleaseUncontended);

// 1,000 callers queued on one permit are served in arrival order.
static void BM_ThousandWaitersOnOnePermit(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto clock = std::make_shared<zv::ManualClock>();
    zv::log::LogStore log(clock);
    PerModelAdmission admission(clock);
    auto first = admission.semaphore_for("model", 1)->try_acquire();
    std::vector<int> served;
    served.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto admit = admission.acquire_with_witness(log, "model", 1, {30s, 600s}, nullptr, {});
            AdmissionResult admitted = co_await std::move(admit);
            served.push_back(i);
            std::get<zv::async::AdmissionPermit>(admitted).release();
          },
          asio::detached);
    }
    io.run_for(0ms);
    io.restart();
    io.poll();
    first->release();
    io.restart();
    io.run();
    for (int i = 0; i < 1000; ++i) {
      if (served.size() != 1000 || served[i] != i) {
        state.SkipWithError("waiters were not served in arrival order");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ThousandWaitersOnOnePermit)->Unit(benchmark::kMillisecond);
