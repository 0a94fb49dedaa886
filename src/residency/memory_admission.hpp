#pragma once
// Admission of a model load against the machine's memory: what the models resident in both engines need plus
// what loads still starting have reserved, against a planning budget from the total memory (and Metal's
// working-set ceiling where it is known). A load that does not fit may stop one resident model, the cheapest
// to bring back, and is then admitted; otherwise it is refused with a sentence that says why.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "admission/load_admission.hpp"
#include "residency/eviction.hpp"
#include "residency/pending_admissions.hpp"

namespace zv::residency {

// Total memory less a headroom of max(15 %, 8,000,000,000 bytes); 0 when the headroom is larger.
std::uint64_t planning_budget(std::uint64_t total_ram_bytes);

// The catalog memory of every model running on either engine, the target itself not counted on its own engine.
boost::asio::awaitable<std::uint64_t> total_reserved_ram_bytes(context::AppCtx& ctx, context::EngineId engine,
                                                               std::string model_id);

class MemoryAdmission final : public admission::LoadAdmission {
 public:
  explicit MemoryAdmission(ResidencyInputs inputs);

  boost::asio::awaitable<std::variant<admission::AdmissionReservation, admission::AdmissionRefusal>> admit(
      context::AppCtx& ctx, std::string model_id, std::string display_label, std::uint64_t bytes,
      context::EngineId engine) override;
  boost::asio::awaitable<admission::AdmissionReservation> reserve(std::uint64_t bytes) override;

  const ResidencyInputs& inputs() const { return inputs_; }
  PendingAdmissions& pending() { return *pending_; }

 private:
  ResidencyInputs inputs_;
  std::shared_ptr<PendingAdmissions> pending_ = PendingAdmissions::create();
};

}  // namespace zv::residency
