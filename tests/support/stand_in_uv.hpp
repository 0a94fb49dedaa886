#pragma once
// The package manager as an MLX drafter's set-up runs it to install dflash-mlx, for tests: a Python script that runs
// `before_install` (its own lines, with `args` the arguments it was given), then installs dflash_mlx and mlx_lm into
// the environment of the interpreter it was given (`--python`), as empty packages with their dist-info records.

#include <string>
#include <string_view>

namespace zv::testing {

inline std::string stand_in_uv_script(std::string_view before_install) {
  constexpr std::string_view kHead = "#!/usr/bin/python3\nimport glob, json, os, sys, time\nargs = sys.argv[1:]\n";
  constexpr std::string_view kInstall = R"PY(venv = os.path.dirname(os.path.dirname(args[args.index("--python") + 1]))
site = glob.glob(os.path.join(venv, "lib", "python3*", "site-packages"))[0]
for name in ("dflash_mlx", "mlx_lm"):
    os.makedirs(os.path.join(site, name), exist_ok=True)
    open(os.path.join(site, name, "__init__.py"), "w").close()
    os.makedirs(os.path.join(site, name + "-0.1.dist-info"), exist_ok=True)
    open(os.path.join(site, name + "-0.1.dist-info", "RECORD"), "w").close()
)PY";
  return std::string(kHead) + std::string(before_install) + std::string(kInstall);
}

}  // namespace zv::testing
