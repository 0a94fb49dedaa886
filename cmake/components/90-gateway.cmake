# The gateway server: start-up and application context, HTTP server and router, Host pin and gateway key,
# key routes and dashboard page, model logos, signal task, session observations, client identification.

# Files carried inside the program, compiled into one generated source.
set(ZV_GATEWAY_EMBEDDED
  logos/glm.png logos/meta.png logos/ornith.png logos/gemma.png logos/deepseek.png logos/qwen.png
  logos/mark.png logos/llama.png logos/tree.png)
set(zv_embedded_defs "")
set(zv_embedded_table "")
set(zv_embedded_index 0)
foreach(asset IN LISTS ZV_GATEWAY_EMBEDDED ITEMS web/dashboard.html)
  if(asset STREQUAL "web/dashboard.html")
    set(asset_file ${PROJECT_SOURCE_DIR}/${asset})
  else()
    set(asset_file ${PROJECT_SOURCE_DIR}/assets/${asset})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${asset_file})
  file(READ ${asset_file} asset_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," asset_bytes "${asset_hex}")
  string(APPEND zv_embedded_defs "static const unsigned char zv_asset_${zv_embedded_index}[] = {${asset_bytes}};\n")
  string(APPEND zv_embedded_table "  {\"${asset}\", zv_asset_${zv_embedded_index}, sizeof(zv_asset_${zv_embedded_index})},\n")
  math(EXPR zv_embedded_index "${zv_embedded_index} + 1")
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/gateway_assets.cpp CONTENT
"// Generated from assets/ and web/ at configure time; do not edit.
#include <cstddef>
struct ZvEmbeddedAsset {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
@zv_embedded_defs@
extern const ZvEmbeddedAsset zv_embedded_assets[] = {
@zv_embedded_table@};
extern const std::size_t zv_embedded_asset_count = ${zv_embedded_index};
" @ONLY)

add_library(zv_gateway_assets STATIC ${PROJECT_BINARY_DIR}/generated/gateway_assets.cpp)

zv_component(zv_gateway
  SOURCES src/gateway.cpp src/http_server.cpp src/router.cpp src/auth.cpp src/key_routes.cpp src/logos.cpp
          src/signals.cpp src/platform/port_holder.cpp src/session_observations.cpp src/client.cpp
          src/spawn_config_advisor.cpp
  DEPS zv_gateway_assets zv_asio zv_async zv_state zv_log zv_messages zv_probe zv_json zv_util fmt::fmt OpenSSL::Crypto)

if(ZV_BUILD_TESTS)
  # A gateway in a child process of its own, for the signal and second-copy tests.
  add_executable(gateway_test_server tests/gateway/test_server_main.cpp)
  target_link_libraries(gateway_test_server PRIVATE zv_gateway)
  target_compile_options(gateway_test_server PRIVATE ${ZV_WARNINGS})
endif()

zv_test(test_gateway
  SOURCES tests/gateway/pure_rules_test.cpp tests/gateway/router_test.cpp tests/gateway/gateway_http_test.cpp
          tests/gateway/session_observations_test.cpp tests/gateway/process_test.cpp
  DEPS zv_gateway)
if(TARGET test_gateway)
  add_dependencies(test_gateway gateway_test_server)
  target_compile_definitions(test_gateway PRIVATE
                             ZV_GATEWAY_TEST_SERVER="$<TARGET_FILE:gateway_test_server>")
endif()

zv_bench(bench_gateway SOURCES bench/gateway_bench.cpp DEPS zv_gateway)
