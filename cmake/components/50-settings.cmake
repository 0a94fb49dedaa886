# Guard settings, both engines' launch tunings, calibration provenance and tuning signatures.
zv_component(zv_settings
  SOURCES src/guard_settings.cpp src/llama_tuning.cpp src/mlx_tuning.cpp src/calibration_provenance.cpp
          src/engine_facts.cpp
  DEPS zv_json zv_util zv_models fmt::fmt)

zv_test(test_settings
  SOURCES tests/settings/guard_settings_test.cpp tests/settings/llama_tuning_test.cpp
          tests/settings/mlx_tuning_test.cpp tests/settings/calibration_provenance_test.cpp
  DEPS zv_settings)
