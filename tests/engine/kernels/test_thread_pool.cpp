#include "engine/kernels/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "engine/kernels/thread_scratch.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct Part {
  int32_t begin, end, depth;
  std::thread::id thread;
};

// Runs one job over n items and returns its parts sorted by begin.
std::vector<Part> record_parts(ThreadPool* pool, int32_t n) {
  std::mutex mutex;
  std::vector<Part> parts;
  auto body = [&](int32_t begin, int32_t end) {
    std::lock_guard<std::mutex> lock(mutex);
    parts.push_back({begin, end, thread_scratch().nesting_depth, std::this_thread::get_id()});
  };
  parallel_for(pool, n, body);
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.begin < b.begin; });
  return parts;
}

std::vector<std::pair<int32_t, int32_t>> ranges(const std::vector<Part>& parts) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const Part& p : parts) out.push_back({p.begin, p.end});
  return out;
}

}  // namespace

TEST(ThreadPool, SplitsIntoContiguousPartsCallerFirst) {
  ThreadPool pool;
  ASSERT_TRUE(construct_thread_pool(pool, 4));
  ASSERT_EQ(pool.thread_count, 4);

  struct Case {
    int32_t n;
    std::vector<std::pair<int32_t, int32_t>> want;
  } cases[] = {
      {10, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
      {3, {{0, 1}, {1, 2}, {2, 3}}},  // the fourth thread has no part
      {2, {{0, 1}, {1, 2}}},
      {1, {{0, 1}}},
      {7, {{0, 1}, {1, 3}, {3, 5}, {5, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<Part> parts = record_parts(&pool, c.n);
    EXPECT_EQ(ranges(parts), c.want);
    // The caller always runs the first part.
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].thread, std::this_thread::get_id());
    for (size_t i = 1; i < parts.size(); ++i) EXPECT_NE(parts[i].thread, std::this_thread::get_id());
    // Inside a parallel job every part is nested; a lone item is run serially
    // without raising the depth.
    for (const Part& p : parts) EXPECT_EQ(p.depth >= 1, c.n >= 2);
  }
  EXPECT_EQ(thread_scratch().nesting_depth, 0);
}

TEST(ThreadPool, EmptyAndNegativeCountsRunNothing) {
  ThreadPool pool;
  ASSERT_TRUE(construct_thread_pool(pool, 3));
  for (int32_t n : {0, -1, -100}) EXPECT_TRUE(record_parts(&pool, n).empty());
  EXPECT_TRUE(record_parts(nullptr, 0).empty());
}

TEST(ThreadPool, NestedJobsRunSeriallyOnTheirThread) {
  ThreadPool pool;
  ASSERT_TRUE(construct_thread_pool(pool, 4));
  std::mutex mutex;
  std::vector<std::vector<Part>> inner;
  auto outer = [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      std::vector<Part> parts = record_parts(&pool, 9);
      std::lock_guard<std::mutex> lock(mutex);
      inner.push_back(parts);
    }
  };
  parallel_for(&pool, 8, outer);
  ASSERT_EQ(inner.size(), 8u);
  for (const auto& parts : inner) {
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].begin, 0);
    EXPECT_EQ(parts[0].end, 9);
  }
  // A single item runs at depth 0, so a kernel inside it may still use the
  // workers.
  std::vector<Part> nested;
  auto single = [&](int32_t, int32_t) { nested = record_parts(&pool, 4); };
  parallel_for(&pool, 1, single);
  EXPECT_EQ(nested.size(), 4u);
}

// A part that throws, on the calling thread or on a worker: every other
// part still runs to its end, parallel_for throws that part's exception on
// the caller, and the pool is as before (the caller's nesting depth back at
// 0, the next job split over every thread).
TEST(ThreadPool, APartThatThrowsEndsTheJobOnTheCaller) {
  ThreadPool pool;
  ASSERT_TRUE(construct_thread_pool(pool, 4));
  for (int32_t thrower : {0, 2}) {
    SCOPED_TRACE(thrower);
    std::atomic<int32_t> finished{0};
    auto body = [&](int32_t begin, int32_t end) {
      if (begin == 2 * thrower) throw std::bad_alloc();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished.fetch_add(end - begin);
    };
    EXPECT_THROW(parallel_for(&pool, 8, body), std::bad_alloc);
    EXPECT_EQ(finished.load(), 6) << "the other three parts ran to their end";
    EXPECT_EQ(thread_scratch().nesting_depth, 0);
    EXPECT_EQ(record_parts(&pool, 8).size(), 4u);
  }
}

TEST(ThreadPool, SmallAndOversizedPools) {
  {
    ThreadPool pool;
    ASSERT_TRUE(construct_thread_pool(pool, 1));
    EXPECT_TRUE(pool.workers.empty());
    std::vector<Part> parts = record_parts(&pool, 50);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].end, 50);
    EXPECT_EQ(parts[0].depth, 0);
  }
  {
    ThreadPool pool;
    construct_thread_pool(pool, 0);
    EXPECT_EQ(pool.thread_count, 1);
  }
  {
    // A request far above the cap is lowered to it, and the pool works.
    ThreadPool pool;
    construct_thread_pool(pool, 1000000);
    EXPECT_LE(pool.thread_count, kThreadPoolMaxThreads);
    EXPECT_GE(pool.thread_count, 1);
    std::atomic<int64_t> sum{0};
    auto body = [&](int32_t begin, int32_t end) {
      for (int32_t i = begin; i < end; ++i) sum.fetch_add(i, std::memory_order_relaxed);
    };
    parallel_for(&pool, 1000, body);
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
  }
}

// Waits until every worker of the pool has given up spinning and sleeps.
// How long that takes depends on the machine's load, so there is no
// deadline here: a pool whose workers never sleep hangs the test, which
// the test runner's timeout reports.
void wait_until_all_sleep(const ThreadPool& pool) {
  while (pool.sleepers.load() < pool.thread_count - 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(ThreadPool, SleepingWorkersWakeForJobsAndShutdown) {
  ThreadPool pool;
  ASSERT_TRUE(construct_thread_pool(pool, 4));
  wait_until_all_sleep(pool);
  EXPECT_EQ(pool.sleepers.load(), 3);
  EXPECT_EQ(ranges(record_parts(&pool, 4)), (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
  wait_until_all_sleep(pool);  // asleep again after the job
  shutdown_thread_pool(pool);
  EXPECT_TRUE(pool.workers.empty());
  EXPECT_EQ(pool.thread_count, 1);
  EXPECT_EQ(record_parts(&pool, 5).size(), 1u);  // a stopped pool runs serially
}

// The caller runs its wait work only while another part still runs, step
// by step until the work says it is done, and never on a serial run. The
// worker's part ends only once the caller has taken 50 steps (or after a
// deadline, which the test then reports), so the steps must come from the
// caller's wait.
TEST(ThreadPool, CallerWaitWorkRunsWhileOtherPartsRun) {
  ThreadPool pool;
  ASSERT_TRUE(construct_thread_pool(pool, 2));
  struct Counter {
    std::atomic<int32_t> steps{0};
    int32_t limit = 0;
  } counter;
  PoolWaitWork work;
  work.user = &counter;
  work.step = [](void* user) {
    Counter& c = *static_cast<Counter*>(user);
    return c.steps.fetch_add(1) + 1 < c.limit;
  };
  pool.caller_wait_work = &work;

  counter.limit = 1000000;
  std::atomic<int32_t> seen{-1};
  int32_t wanted = 50;
  auto wait_for_steps = [&](int32_t begin, int32_t) {
    if (begin == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counter.steps.load() < wanted && std::chrono::steady_clock::now() < deadline) spin_pause();
    seen = counter.steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  parallel_for(&pool, 2, wait_for_steps);
  EXPECT_GE(seen.load(), 50);

  // Work that is done after three steps is not called again in that job,
  // though the worker's part goes on for a while after them.
  counter.steps = 0;
  counter.limit = 3;
  wanted = 3;
  parallel_for(&pool, 2, wait_for_steps);
  EXPECT_EQ(seen.load(), 3);
  EXPECT_EQ(counter.steps.load(), 3);

  auto slow_worker = [&](int32_t begin, int32_t) {
    if (begin == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // A run of one part has nothing to wait for; without wait work the caller
  // only waits.
  counter.steps = 0;
  counter.limit = 1000000;
  parallel_for(&pool, 1, slow_worker);
  EXPECT_EQ(counter.steps.load(), 0);
  pool.caller_wait_work = nullptr;
  parallel_for(&pool, 2, slow_worker);
  EXPECT_EQ(counter.steps.load(), 0);
}

// Many short jobs with idle gaps of varied length, so that workers are
// caught spinning, falling asleep and sleeping when a job arrives. A lost
// wake-up hangs the caller; a lost or duplicated range breaks the sums.
TEST(ThreadPool, StressManyShortJobs) {
  ThreadPool pool;
  ASSERT_TRUE(construct_thread_pool(pool, 6));
  std::vector<int32_t> hits(4096);
  std::mt19937 rng(7);
  for (int job = 0; job < 1500; ++job) {
    const int32_t n = 1 + static_cast<int32_t>(rng() % 40);
    auto body = [&](int32_t begin, int32_t end) {
      for (int32_t i = begin; i < end; ++i) hits[i] += 1;
    };
    parallel_for(&pool, n, body);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << "job " << job << " item " << i;
    std::fill(hits.begin(), hits.begin() + n, 0);
    const unsigned gap = rng() % 64;
    if (gap < 2) std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 4000));
    else if (gap < 6) std::this_thread::yield();
  }
}

// When the system refuses threads, the pool keeps the ones it got and says
// so. The refusal is provoked in a child process by an address-space limit
// that leaves room for only a few thread stacks.
TEST(ThreadPool, FailsCleanlyWhenThreadsCannotStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit conflicts with the sanitizer's shadow memory";
#else
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(10);
    std::fclose(statm);
    const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{size + (64u << 20), size + (64u << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
    // A user-mode emulator accepts the limit without applying it (it needs
    // the address space itself): a mapping beyond it shows that.
    const size_t beyond = size_t(128) << 20;
    void* probe = mmap(nullptr, beyond, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
      munmap(probe, beyond);
      _exit(20);
    }
    ThreadPool pool;
    const bool complete = construct_thread_pool(pool, kThreadPoolMaxThreads);
    if (complete) _exit(12);
    if (pool.thread_count < 1 || pool.thread_count >= kThreadPoolMaxThreads) _exit(13);
    std::atomic<int64_t> sum{0};
    auto body = [&](int32_t begin, int32_t end) {
      for (int32_t i = begin; i < end; ++i) sum.fetch_add(i, std::memory_order_relaxed);
    };
    parallel_for(&pool, 1000, body);
    _exit(sum.load() == 999 * 1000 / 2 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "the address-space limit is not applied here (an emulator?)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}
