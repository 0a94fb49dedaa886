# Canonical message model, error bodies, reply conversion, tool-markup recovery and the engine body.
zv_component(zv_messages
  SOURCES src/messages.cpp src/tool_markup.cpp
  DEPS zv_json zv_util)

zv_component(zv_engine_body
  SOURCES src/engine_body.cpp
  DEPS zv_messages zv_probe)

zv_test(test_messages
  SOURCES tests/messages/messages_test.cpp tests/messages/tool_markup_test.cpp tests/messages/engine_body_test.cpp
          tests/messages/client_shapes_test.cpp
  DEPS zv_engine_body)

zv_bench(bench_messages
  SOURCES bench/messages_bench.cpp
  DEPS zv_engine_body)

# The OpenAI-protocol client shapes through the canonical request into the engine body.
zv_test(test_messages_clients
  SOURCES tests/messages/client_protocols_test.cpp
  DEPS zv_engine_body zv_openai)
