#pragma once
// Admission of a model load against the machine's memory budget: the seam through which the auto-load and the
// dashboard's load ask whether a model may start, and which reserves its memory until the model runs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "async/admission_permit.hpp"
#include "async/async_mutex.hpp"
#include "context/engine_id.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::admission {

// Memory reserved for a model load; given back when dropped.
struct AdmissionReservation {
  std::uint64_t bytes = 0;
  async::ScopedRelease hold;
};

struct AdmissionRefusal {
  std::string reason;     // a sentence fragment naming the cause
  bool is_error = false;  // a hard refusal rather than a warning
};

class LoadAdmission {
 public:
  virtual ~LoadAdmission() = default;
  virtual boost::asio::awaitable<std::variant<AdmissionReservation, AdmissionRefusal>> admit(
      context::AppCtx& ctx, std::string model_id, std::string display_label, std::uint64_t bytes,
      context::EngineId engine) = 0;
  // Counts `bytes` as claimed without deciding anything, for a model that was resident and is coming back (a
  // restart). A budget-less admission has nothing to count them against.
  virtual boost::asio::awaitable<AdmissionReservation> reserve(std::uint64_t bytes) {
    co_return AdmissionReservation{bytes, async::ScopedRelease([] {})};
  }
};

// Knows no memory budget yet: admits every load, one at a time, and evicts nothing.
class UnbudgetedLoadAdmission final : public LoadAdmission {
 public:
  boost::asio::awaitable<std::variant<AdmissionReservation, AdmissionRefusal>> admit(context::AppCtx& ctx,
                                                                                     std::string model_id,
                                                                                     std::string display_label,
                                                                                     std::uint64_t bytes,
                                                                                     context::EngineId engine) override;

 private:
  async::AsyncMutex lock_;
};

}  // namespace zv::admission
