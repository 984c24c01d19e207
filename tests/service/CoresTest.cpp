// The default number of engine threads follows the CPUs the program may run
// on (taskset, a cpuset), not the machine's count.
#include <gtest/gtest.h>
#include <sched.h>

#include "service/Cores.h"

namespace {

TEST(CoresTest, CountsTheCpusOfTheAffinityMask) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(lp::host::CoresAvailable(), static_cast<size_t>(CPU_COUNT(&before)));

  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const size_t pinned = lp::host::CoresAvailable();
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
