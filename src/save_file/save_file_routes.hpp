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

// The name the dialog offers for a suggested name: its last component only, so the dialog starts in a folder the
// user sees and a name cannot point elsewhere ("../../x.json" offers "x.json"). Empty when that component is no
// plain file name ("", ".", "..", control characters).
std::string offered_name(std::string_view suggested_name);

context::RouteRegistrar save_file_routes();

}  // namespace zv::save_file
