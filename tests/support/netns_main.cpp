// main() of every suite that runs in a network namespace: before any test runs it makes sure
// that the process really is isolated from the machine's network.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/netns.h"

int main(int argc, char** argv) {
    if (!tess::test::InIsolatedNetwork()) {
        const char* ci = std::getenv("CI");
        bool inCi = ci != nullptr && std::strcmp(ci, "true") == 0;
        std::fprintf(stderr, "%s: not inside an isolated network namespace; run it through tests/run-in-netns%s\n",
                     argv[0], inCi ? " (CI=true: failing)" : " (skipped)");
        return inCi ? 1 : 77;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
