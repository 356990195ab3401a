// The repair's run over the public corpus, through its real binary on a
// sample of each corpus file: it finishes, and its counts add up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  status = pclose(pipe);
  return out;
}

TEST(RepairCorpus, SampleRunsAndItsCountsAddUp) {
  int status = 0;
  const std::string out = run(std::string(REPAIR_CORPUS_PROGRAM) + " --corpus " + VARNEL_CORPORA_DIR +
                                  " --limit 40 --examples 1",
                              status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  if (out.rfind("no corpus at ", 0) == 0)
    GTEST_SKIP() << "no corpus at " << VARNEL_CORPORA_DIR << " (set the folder with -DVARNEL_CORPORA_DIR=...)";
  unsigned long long calls = 0, unchanged = 0, changed = 0, dropped = 0;
  const size_t at = out.find("\ncalls ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "\ncalls %llu: unchanged %llu, changed %llu, dropped %llu",
                        &calls, &unchanged, &changed, &dropped),
            4)
      << out;
  EXPECT_GT(calls, 100u);
  EXPECT_EQ(unchanged + changed + dropped, calls) << out;
  EXPECT_NE(out.find("changes by cause"), std::string::npos);
  EXPECT_NE(out.find("flags by cause"), std::string::npos);

  // A usage error is reported as one.
  run(std::string(REPAIR_CORPUS_PROGRAM) + " --limit x 2>/dev/null", status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
