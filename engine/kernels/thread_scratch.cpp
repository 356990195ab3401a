/*
 * Keeps one record per thread, destroyed when that thread exits.
 */
#include "engine/kernels/thread_scratch.h"

ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}
