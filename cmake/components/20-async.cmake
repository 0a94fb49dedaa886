# Coroutine primitives on Boost.Asio: semaphore, mutex, watch channel, cancellation signal, keyed locks.
zv_component(zv_async
  SOURCES src/async/cancellation.cpp src/async/semaphore.cpp src/async/async_mutex.cpp src/async/watch.cpp
          src/async/keyed_locks.cpp
  DEPS zv_asio zv_util)

zv_test(test_async
  SOURCES tests/async/cancellation_test.cpp tests/async/semaphore_test.cpp tests/async/async_mutex_test.cpp
          tests/async/watch_test.cpp tests/async/keyed_locks_test.cpp
  DEPS zv_async)

zv_bench(bench_util_async SOURCES bench/util_async_bench.cpp DEPS zv_async)
