#pragma once
// The processor's name as Linux reports it in /proc/cpuinfo, for a machine that is not Apple silicon.

#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// The first "model name" (x86, 32-bit Arm). Without one (64-bit Arm): the cores, each distinct core named from its
// "CPU implementer" and "CPU part" the way lscpu names them ("ARM Cortex-A55 + Cortex-A76"); when a part is not
// one this program knows, the "Hardware" line of a vendor's kernel, else the cores with their part numbers ("Apple
// CPU part 0x022"). None when the text names nothing.
std::optional<std::string> cpu_name_from_cpuinfo(std::string_view cpuinfo);

// The machine's architecture, uname's machine field ("x86_64", "aarch64"); none when it cannot be read.
std::optional<std::string> machine_architecture();

}  // namespace zv::platform
