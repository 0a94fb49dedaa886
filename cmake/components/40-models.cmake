# Model vocabulary: shared model types, client aliases, the catalog document, the catalog index and the
# built-in GGUF and MLX catalogs; also the one path-component and repository-id check (src/util/path_check).
set(ZV_MODELS_DEPS zv_json Boost::url fmt::fmt)
if(TARGET zv_util)
  list(APPEND ZV_MODELS_DEPS zv_util)
endif()
zv_component(zv_models
  SOURCES src/util/path_check.cpp src/provider_shared.cpp src/adapter_manifest_fetch.cpp src/catalog_index.cpp
          src/llama_catalog.cpp src/mlx_catalog.cpp
  DEPS ${ZV_MODELS_DEPS})

zv_test(test_models
  SOURCES tests/models/path_check_test.cpp tests/models/provider_shared_test.cpp
          tests/models/adapter_manifest_fetch_test.cpp tests/models/catalog_index_test.cpp
          tests/models/catalogs_test.cpp
  DEPS zv_models)
