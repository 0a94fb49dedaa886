#include "admission/load_admission.hpp"

namespace zv::admission {

boost::asio::awaitable<std::variant<AdmissionReservation, AdmissionRefusal>> UnbudgetedLoadAdmission::admit(
    context::AppCtx&, std::string, std::string, std::uint64_t bytes, context::EngineId) {
  // Admissions run one at a time, as a budgeted admission would.
  auto guard = co_await lock_.lock();
  co_return AdmissionReservation{bytes, async::ScopedRelease([] {})};
}

}  // namespace zv::admission
