# Request fingerprints and token estimates (used by the engine body), and the two OpenAI client protocols.
zv_component(zv_probe
  SOURCES src/fingerprint.cpp src/token_estimate.cpp
  DEPS zv_messages zv_util)

zv_component(zv_openai
  SOURCES src/openai_chat.cpp src/openai_responses.cpp
  DEPS zv_messages zv_probe)

zv_test(test_openai
  SOURCES tests/openai/chat_records_test.cpp tests/openai/chat_conversion_test.cpp
          tests/openai/responses_records_test.cpp tests/openai/responses_conversion_test.cpp
          tests/openai/replies_test.cpp tests/openai/fingerprint_test.cpp tests/openai/token_estimate_test.cpp
          tests/openai/client_shapes_test.cpp
  DEPS zv_openai zv_engine_body)

zv_bench(bench_openai
  SOURCES bench/openai_bench.cpp
  DEPS zv_openai)
