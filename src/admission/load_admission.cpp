#include "admission/load_admission.hpp"

namespace zv::admission {

boost::asio::awaitable<std::variant<AdmissionReservation, AdmissionRefusal>> UnbudgetedLoadAdmission::admit(
    gateway::AppCtx&, std::string, std::string, std::uint64_t bytes, engine::EngineId) {
  // Admissions run one at a time, as a budgeted admission would.
  auto guard = co_await lock_.lock();
  co_return AdmissionReservation{bytes, ScopedRelease([] {})};
}

}  // namespace zv::admission
