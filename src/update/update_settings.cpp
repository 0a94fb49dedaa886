#include "update/update_settings.hpp"

// Given by the build (src/update/CMakeLists.txt), for this file alone.
#ifndef ZV_UPDATE_SERVICE_URL
#define ZV_UPDATE_SERVICE_URL ""
#endif
#ifndef ZV_UPDATE_PUBLIC_KEY
#define ZV_UPDATE_PUBLIC_KEY ""
#endif

namespace zv::update {

UpdaterSettings UpdaterSettings::shipped() {
  UpdaterSettings settings;
  settings.service_url = ZV_UPDATE_SERVICE_URL;
  settings.public_key = ZV_UPDATE_PUBLIC_KEY;
  return settings;
}

}  // namespace zv::update
