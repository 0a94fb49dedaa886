zv_component(zv_json
  SOURCES src/json/json_parse.cpp src/json/json_write.cpp src/json/json_read.cpp
  DEPS nlohmann_json::nlohmann_json)

zv_test(test_json SOURCES tests/json/json_test.cpp DEPS zv_json)
zv_bench(bench_json SOURCES bench/json_bench.cpp DEPS zv_json)
