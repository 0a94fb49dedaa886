# Text helpers, SipHash-1-3, UUIDs and secure random values, clocks.
zv_component(zv_util
  SOURCES src/util/text.cpp src/util/siphash.cpp src/util/uuid.cpp src/util/clock.cpp
  DEPS fmt::fmt OpenSSL::Crypto Threads::Threads)

zv_test(test_util
  SOURCES tests/util/text_test.cpp tests/util/siphash_test.cpp tests/util/uuid_test.cpp tests/util/clock_test.cpp
  DEPS zv_util)

zv_bench(bench_util SOURCES bench/util_bench.cpp DEPS zv_util)
