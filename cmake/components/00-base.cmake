# Asio/Beast compiled once, shared by every component that speaks async or HTTP.
zv_component(zv_asio
  SOURCES src/async/asio_impl.cpp
  DEPS Boost::boost Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# Third-party code compiled in our tree: its warnings are not ours to fail on.
target_compile_options(zv_asio PRIVATE -Wno-error)
