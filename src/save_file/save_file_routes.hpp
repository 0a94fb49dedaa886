#pragma once
// POST "/api/export/save-file": the dashboard hands over a text document and a suggested name; the desktop shell's
// save dialog asks the user where it goes, and the text is written there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_control/app_control.hpp"
#include "context/gateway_config.hpp"

namespace zv::save_file {

// The path a dialog's choice names: a path as it is; a "file:" URL whose host is empty or "localhost", decoded;
// nothing for a cancel, another URL, or a failed dialog.
std::optional<std::filesystem::path> chosen_path(const Result<app_control::SaveChoice>& choice);

context::RouteRegistrar save_file_routes();

}  // namespace zv::save_file
