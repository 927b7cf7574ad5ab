#pragma once
// A test body run in a child process, for tests that leave process-wide state behind (a
// library's callback that stays once set, say): the other tests of the process see it as it was.
// The body's failures are reported through the child's error output; the child ends without the
// process's exit handlers, whose leak check belongs to the process that runs every test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace zrs::testsupport {

inline void InChildProcess(const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace zrs::testsupport
