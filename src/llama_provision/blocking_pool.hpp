#pragma once
// The blocking-pool helper, under the name provisioning and the llama.cpp engine call it by.

#include "async/blocking_pool.hpp"

namespace zv::llama_provision {

using async::on_blocking_pool;

}  // namespace zv::llama_provision
