// The engine's fixed pool of worker threads and its one operation,
// parallel_for.
//
// A job over n items is cut into k = min(n, thread_count) contiguous ranges,
// part i covering [n*i/k, n*(i+1)/k). The calling thread runs part 0 itself,
// worker i runs part i, and the call returns once every worker has stored
// the job's generation number into its own cache-line slot. Idle workers
// spin (with a pause hint) for up to 65,536 checks before they sleep on a
// condition variable, so jobs that follow each other closely find them
// awake. There is no queue and nothing is allocated per job.
//
// A parallel_for issued from inside a job (this thread's nesting depth is at
// least 1) runs serially on the issuing thread, so a pool thread never waits
// on the pool. Jobs must be issued from one thread at a time.
//
// While the caller waits for the other parts it may do work of its own that
// the job does not touch (the forward pass asks for weights it reads next):
// the pool's caller_wait_work, when set, runs step by step between checks.
//
// A part that throws (a kernel's scratch that cannot grow) does not end the
// job early: the other parts run to their end, and parallel_for then throws
// the first part's exception on the calling thread, so no worker still
// reads a job its caller has left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// The largest pool: requests above it are lowered to it. Thread counts come
// from the command line, so an absurd request must not exhaust the process.
inline constexpr int32_t kThreadPoolMaxThreads = 256;

// Number of idle checks a worker makes before it goes to sleep.
inline constexpr int32_t kThreadPoolSpinChecks = 65536;

// A job: runs items [begin, end) with the caller's user pointer.
using PoolJob = void (*)(void* user, int32_t begin, int32_t end);

// One worker's completion slot, alone on its 64-byte line so the caller's
// polling does not contend with other workers' stores.
struct alignas(64) PoolDoneSlot {
  std::atomic<uint64_t> value{0};
};

// Work for the calling thread's waits: step does a small piece and returns
// false once nothing is left. It must not touch what the job reads or
// writes, issue jobs or throw.
struct PoolWaitWork {
  bool (*step)(void* user) = nullptr;
  void* user = nullptr;
};

struct ThreadPool {
  int32_t thread_count = 1;            // threads sharing a job, caller included
  std::vector<std::thread> workers;    // thread_count - 1 workers
  PoolDoneSlot* done_slots = nullptr;  // thread_count slots; slot 0 unused
  std::mutex mutex;                    // only for putting workers to sleep
  std::condition_variable wake;
  void* job_user = nullptr;
  PoolJob job = nullptr;
  int32_t item_count = 0;
  int32_t active_parts = 1;
  std::atomic<uint64_t> generation{0};
  std::atomic<int32_t> sleepers{0};
  std::atomic<uint8_t> stop{0};
  // The exception of the current job's first part that threw.
  std::atomic<uint8_t> job_failed{0};
  std::exception_ptr job_error;
  // Set by the caller between jobs: what it does while it waits for the
  // other parts of each job that follows (null: it only waits). A step that
  // has returned false is not called again within that job.
  PoolWaitWork* caller_wait_work = nullptr;

  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Shuts the pool down when it still runs.
  ~ThreadPool();
};

// Starts a pool of n threads (the caller counted; n below 2 means 1, above
// kThreadPoolMaxThreads means that maximum). Returns false when not every
// worker could be started: the pool then runs with the workers it got (at
// least the calling thread) and stays fully usable. Must be called once, on a
// pool that is not running.
bool construct_thread_pool(ThreadPool& pool, int32_t n);

// Runs job(user, begin, end) over disjoint ranges covering [0, n) and returns
// when all are done. n <= 0 runs nothing. A null pool, n < 2, a pool of one
// thread or a call from inside a job runs job(user, 0, n) on this thread
// without raising its nesting depth.
void parallel_for(ThreadPool* pool, int32_t n, PoolJob job, void* user);

// The same for a callable taking (begin, end).
template <class F>
void parallel_for(ThreadPool* pool, int32_t n, F& body) {
  parallel_for(
      pool, n,
      [](void* user, int32_t begin, int32_t end) { (*static_cast<F*>(user))(begin, end); },
      &body);
}

// The same on a pool held by reference.
inline void parallel_for(ThreadPool& pool, int32_t n, PoolJob job, void* user) {
  parallel_for(&pool, n, job, user);
}
template <class F>
void parallel_for(ThreadPool& pool, int32_t n, F& body) {
  parallel_for(&pool, n, body);
}

// True when a parallel_for from this thread would use the workers.
bool pool_runs_parallel(const ThreadPool* pool, int32_t n);

// The processor's spin-wait hint, for loops that poll what another thread
// will store.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// First item of part i of k over n items: n*i/k in 64-bit arithmetic.
inline int32_t pool_part_begin(int32_t n, int32_t i, int32_t k) {
  return static_cast<int32_t>(static_cast<int64_t>(n) * i / k);
}

// The body of worker thread `index` (1 .. thread_count - 1).
void worker_loop(ThreadPool* pool, int32_t index);

// Stops and joins the workers and frees the slots; the pool is then a
// stopped one-thread pool. Safe to call twice.
void shutdown_thread_pool(ThreadPool& pool);
