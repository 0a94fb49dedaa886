# The client endpoints, dispatch preparation with the auto-load, and the engines' interface.
zv_component(zv_endpoints
  SOURCES src/endpoints.cpp src/dispatch.cpp src/local_engine.cpp
  DEPS zv_gateway zv_openai zv_engine_body zv_stream zv_state zv_models zv_log zv_async zv_asio fmt::fmt)

zv_test(test_endpoints
  SOURCES tests/endpoints/dispatch_test.cpp tests/endpoints/endpoints_http_test.cpp
          tests/endpoints/model_list_test.cpp
  DEPS zv_endpoints zv_stand_in_engine)

# GCC 12 at -O2 reports Asio's own coroutine-frame allocator as a mismatched new/delete pair in coroutines
# that await other coroutines (a known false positive of that warning on coroutine frames).
foreach(target zv_endpoints test_endpoints)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endforeach()
