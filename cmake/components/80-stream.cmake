# Streaming conversion: engine stream reading, the three client-protocol converters and their async frame.
zv_component(zv_stream
  SOURCES src/stream_reader.cpp src/stream.cpp src/stream_anthropic.cpp src/stream_chat.cpp src/stream_responses.cpp
          src/stream_driver.cpp
  DEPS zv_messages zv_json zv_asio fmt::fmt)

# The stand-in engine: a real loopback HTTP server replaying scripted SSE, shared by later integration tests.
if(ZV_BUILD_TESTS)
  add_library(zv_stand_in_engine STATIC tests/support/stand_in_engine.cpp)
  target_link_libraries(zv_stand_in_engine PUBLIC zv_asio zv_test_support)
  target_compile_options(zv_stand_in_engine PRIVATE ${ZV_WARNINGS})
endif()

zv_test(test_stream
  SOURCES tests/stream/stream_test_util.cpp tests/stream/stream_reader_test.cpp tests/stream/anthropic_stream_test.cpp
          tests/stream/chat_stream_test.cpp tests/stream/responses_stream_test.cpp
          tests/stream/stream_accounting_test.cpp tests/stream/stream_driver_test.cpp
  DEPS zv_stream zv_stand_in_engine)

zv_bench(bench_stream SOURCES bench/stream_bench.cpp DEPS zv_stream)
