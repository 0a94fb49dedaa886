# The state file and its in-memory owner AppState.
zv_component(zv_state
  SOURCES src/state.cpp src/state_records.cpp
  DEPS zv_settings zv_models zv_json zv_util fmt::fmt OpenSSL::Crypto)

if(ZV_BUILD_TESTS)
  # A child process that saves in a loop until it is killed; the crash test kills it at random points.
  add_executable(state_crash_helper tests/state/state_crash_helper.cpp)
  target_link_libraries(state_crash_helper PRIVATE zv_state)
  target_compile_options(state_crash_helper PRIVATE ${ZV_WARNINGS})
endif()

zv_test(test_state
  SOURCES tests/state/state_records_test.cpp tests/state/state_load_test.cpp
          tests/state/state_accessors_test.cpp tests/state/state_crash_test.cpp
  DEPS zv_state)

if(ZV_BUILD_TESTS)
  add_dependencies(test_state state_crash_helper)
  target_compile_definitions(test_state PRIVATE ZV_STATE_CRASH_HELPER="$<TARGET_FILE:state_crash_helper>")
endif()
