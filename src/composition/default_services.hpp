#pragma once
// The default of every service a configuration leaves empty.

#include <filesystem>
#include <memory>

#include "context/services.hpp"
#include "util/clock.hpp"

namespace zv::calibration {
class Calibrator;
}

namespace zv::composition {

// Puts the default in place of every service left empty; the machine's Python environments are under "python-env"
// in the application-data directory. Load admission never evicts a model while a calibrator given here runs on it.
void fill_default_services(context::Services& services, const std::shared_ptr<const Clock>& clock,
                           const std::filesystem::path& app_data_dir = {},
                           std::shared_ptr<const calibration::Calibrator> llama_calibrations = nullptr,
                           std::shared_ptr<const calibration::Calibrator> mlx_calibrations = nullptr);

}  // namespace zv::composition
