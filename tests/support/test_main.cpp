// The test program's entry: gtest's own, after the settings of the programs under test are
// cleared (support/program_settings.h).

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/program_settings.h"

int main(int argc, char** argv) {
    for (const char* name : tessary::testing::kProgramSettings) ::unsetenv(name);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
