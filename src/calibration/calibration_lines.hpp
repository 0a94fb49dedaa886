#pragma once
// The Live Log texts of a calibration run, one function per line; both engines' runs write the same lines but
// for the start and the measured point, each with its own limits. "display" is the model's display name; times
// are seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calibration/calibration_plan.hpp"

namespace zv::calibration::run_lines {

std::string llama_started(std::string_view display);
std::string mlx_started(std::string_view display);
std::string llama_point_measured(std::uint64_t target, std::uint64_t real_ctx, const ProbeTimings& t);
std::string mlx_point_measured(std::uint64_t target, const ProbeTimings& t);
std::string short_decode(std::uint64_t target, std::uint64_t generated);
std::string point_failed(std::uint64_t target, std::string_view error);
std::string point_out_of_time(std::uint64_t target, double elapsed_secs, std::size_t samples_so_far);
std::string ladder_extended(const EdgePoint& edge, std::size_t samples_so_far);
std::string stopped_by_user(std::size_t index, std::size_t ladder_length);
std::string budget_exceeded(const RunLimits& limits, std::size_t index, std::size_t ladder_length);
std::string point_skipped(const RunLimits& limits, std::uint64_t target, std::size_t samples_so_far,
                          double predicted_secs, double remaining_secs);
// The model's server restarted (a new load generation) or left Running between points.
std::string server_restarted(std::string_view model_id, std::size_t index, std::size_t ladder_length,
                             std::string_view state_name, std::uint64_t initial_generation,
                             std::uint64_t current_generation);
// The MLX engine reports Running without a port between points.
std::string no_engine_port(std::string_view model_id, std::size_t index);
std::string stopped_early(std::string_view display, std::string_view reason);
std::string failed(std::string_view display, std::string_view reason);
std::string failure_not_persisted(std::string_view display, std::string_view error);
std::string record_discarded(std::string_view display, std::size_t n, std::uint64_t m, bool stopped_by_user,
                             std::size_t stored);
std::string record_not_persisted(std::string_view display, std::string_view error);
// A run that kept no decode sample has no decode rate: its record is not stored (it would read as 0 tok/s and
// shorten every time-out computed from it). The failure reason of such a run, and the line of one the user stopped
// (`earlier_points`: the prefill points of the record still in effect, none when there is none).
std::string no_decode_sample_reason();
std::string stopped_without_decode_sample(std::string_view display, std::optional<std::size_t> earlier_points);
std::string record_stored(std::string_view display, std::size_t n, std::uint64_t m, bool stopped_by_user);

// The step error when a measured record could not be saved.
std::string persist_error(std::string_view error);

}  // namespace zv::calibration::run_lines
