// main() of every test program: death tests re-run the program (threads are alive), and a
// machine's teardown violations (leaked pool, open handles) fail the running test.
#include "sim/machine.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim::Machine::SetViolationReporter([](const std::string& violation) { ADD_FAILURE() << violation; });
    return RUN_ALL_TESTS();
}
