// A sanitized build must fail a test on any finding of undefined behaviour:
// in the recovering mode a finding only prints to the test's output, which
// ctest hides when the test passes.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

int overflowingSum(int a, int b)
{
    return a + b;
}

TEST(SanitizerDeathTest, UndefinedBehaviourEndsTheProcess)
{
    if (!kSanitized)
        GTEST_SKIP() << "not a sanitized build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            volatile int big = INT_MAX;
            volatile int sum = overflowingSum(big, 1);
            (void)sum;
            // Reached only when the finding let the program go on.
            std::fprintf(stderr, "survived the overflow\n");
            std::exit(0);
        },
        "signed integer overflow");
}

} // namespace
