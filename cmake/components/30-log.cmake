# The Live Log and the dashboard's alert stores.
zv_component(zv_log
  SOURCES src/log.cpp
  DEPS zv_json zv_util)

zv_test(test_log
  SOURCES tests/log/log_test.cpp tests/log/alerts_test.cpp
  DEPS zv_log)

zv_bench(bench_util_log SOURCES bench/util_log_bench.cpp DEPS zv_log)
