// The stack size of the calling thread as the C library reports it; 0 when it cannot tell.
#pragma once
#include <pthread.h>

#include <cstddef>

namespace qb::test {

inline size_t own_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

}  // namespace qb::test
