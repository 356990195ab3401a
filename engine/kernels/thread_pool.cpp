#include "engine/kernels/thread_pool.h"

#include <new>

#include "engine/kernels/thread_scratch.h"

// Memory ordering. The job fields are plain: they are written before the
// store of `generation` and read by a worker only after a load that saw the
// new value, and a worker's results reach the caller through its done slot
// (release store, acquire loads). The caller's store of `generation` and its
// following load of `sleepers` must not be reordered, or a worker that has
// just announced itself as a sleeper and re-read the old generation would
// wait forever while the caller spins on its slot. On x86 a release store
// may pass a later acquire load, so both are sequentially consistent; the
// sleeper side uses sequentially consistent operations as well.

ThreadPool::~ThreadPool() { shutdown_thread_pool(*this); }

bool construct_thread_pool(ThreadPool& pool, int32_t n) {
  if (n < 2) n = 1;
  if (n > kThreadPoolMaxThreads) n = kThreadPoolMaxThreads;
  pool.thread_count = 1;
  pool.active_parts = 1;
  pool.item_count = 0;
  pool.job = nullptr;
  pool.job_user = nullptr;
  pool.generation.store(0, std::memory_order_relaxed);
  pool.sleepers.store(0, std::memory_order_relaxed);
  pool.stop.store(0, std::memory_order_relaxed);
  pool.done_slots = new (std::nothrow) PoolDoneSlot[n];
  if (pool.done_slots == nullptr) return n == 1;
  bool complete = true;
  try {
    pool.workers.reserve(static_cast<size_t>(n - 1));
    for (int32_t i = 1; i < n; ++i) pool.workers.emplace_back(worker_loop, &pool, i);
  } catch (...) {
    // The system refused a thread (or the memory for one): keep the workers
    // that did start, numbered 1 .. k - 1, and run with k threads.
    complete = false;
  }
  pool.thread_count = 1 + static_cast<int32_t>(pool.workers.size());
  return complete;
}

namespace {

// Keeps the first exception of a job's parts; the caller throws it once
// every part has ended.
void record_part_failure(ThreadPool& pool) {
  if (pool.job_failed.exchange(1, std::memory_order_acq_rel) == 0) pool.job_error = std::current_exception();
}

}  // namespace

bool pool_runs_parallel(const ThreadPool* pool, int32_t n) {
  return pool != nullptr && n >= 2 && pool->thread_count >= 2 && thread_scratch().nesting_depth < 1;
}

void parallel_for(ThreadPool* pool, int32_t n, PoolJob job, void* user) {
  if (n <= 0) return;
  ThreadScratch& scratch = thread_scratch();
  if (pool == nullptr || n < 2 || pool->thread_count < 2 || scratch.nesting_depth >= 1) {
    job(user, 0, n);
    return;
  }
  scratch.nesting_depth += 1;

  const int32_t k = n < pool->thread_count ? n : pool->thread_count;
  pool->job_user = user;
  pool->job = job;
  pool->item_count = n;
  pool->active_parts = k;
  const uint64_t g = pool->generation.load(std::memory_order_relaxed) + 1;
  pool->generation.store(g, std::memory_order_seq_cst);

  if (pool->sleepers.load(std::memory_order_seq_cst) >= 1) {
    // Taking the mutex orders this notification after any sleeper's check
    // of the generation, so one between its check and its wait still wakes.
    { std::lock_guard<std::mutex> lock(pool->mutex); }
    pool->wake.notify_all();
  }

  scratch.nesting_depth += 1;
  try {
    job(user, 0, pool_part_begin(n, 1, k));
  } catch (...) {
    record_part_failure(*pool);
  }
  scratch.nesting_depth -= 1;

  // Every worker publishes every generation, also those without a part.
  PoolWaitWork* work = pool->caller_wait_work;
  for (int32_t i = 1; i < pool->thread_count; ++i) {
    while (pool->done_slots[i].value.load(std::memory_order_acquire) != g) {
      if (work == nullptr)
        spin_pause();
      else if (!work->step(work->user))
        work = nullptr;
    }
  }
  scratch.nesting_depth -= 1;
  if (pool->job_failed.load(std::memory_order_acquire)) {
    std::exception_ptr error = std::move(pool->job_error);
    pool->job_error = nullptr;
    pool->job_failed.store(0, std::memory_order_relaxed);
    std::rethrow_exception(error);
  }
}

void worker_loop(ThreadPool* pool, int32_t index) {
  ThreadScratch& scratch = thread_scratch();
  uint64_t last = 0;
  for (;;) {
    int32_t checks = 0;
    bool sleep = false;
    while (pool->generation.load(std::memory_order_acquire) == last) {
      if (pool->stop.load(std::memory_order_acquire)) return;
      if (++checks >= kThreadPoolSpinChecks) {
        sleep = true;
        break;
      }
      spin_pause();
    }
    if (sleep) {
      pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
      {
        std::unique_lock<std::mutex> lock(pool->mutex);
        while (pool->generation.load(std::memory_order_seq_cst) == last &&
               !pool->stop.load(std::memory_order_seq_cst)) {
          pool->wake.wait(lock);
        }
      }
      pool->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (pool->stop.load(std::memory_order_acquire)) return;
    last = pool->generation.load(std::memory_order_acquire);
    const int32_t parts = pool->active_parts;
    if (index < parts) {
      const int32_t n = pool->item_count;
      const int32_t begin = pool_part_begin(n, index, parts);
      const int32_t end = pool_part_begin(n, index + 1, parts);
      scratch.nesting_depth += 1;
      try {
        pool->job(pool->job_user, begin, end);
      } catch (...) {
        record_part_failure(*pool);
      }
      scratch.nesting_depth -= 1;
    }
    pool->done_slots[index].value.store(last, std::memory_order_release);
  }
}

void shutdown_thread_pool(ThreadPool& pool) {
  if (pool.done_slots == nullptr && pool.workers.empty()) return;
  pool.stop.store(1, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.generation.fetch_add(1, std::memory_order_seq_cst);
  }
  pool.wake.notify_all();
  for (std::thread& worker : pool.workers) {
    if (worker.joinable()) worker.join();
  }
  pool.workers.clear();
  delete[] pool.done_slots;
  pool.done_slots = nullptr;
  pool.thread_count = 1;
  pool.active_parts = 1;
}
