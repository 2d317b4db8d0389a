// kestrune devices: the catalogue as the command line shows it.
#include "sound_servers.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// Runs the built command three times, with the defaults, with a chosen device and channels, and
// with a device that fails to open, and checks the exit status and searches the output for exact
// text.
TEST(DevicesCommand, ShowsTheOpenDevicesTheCatalogueAndChannels) {
    IsolateFromSystemServers();  // the command inherits the environment
    TempDir dir;
    std::string cli = BuildBinDir() + "/kestrune devices --workdir " + dir.path;
    std::string out;
    ASSERT_EQ(RunCommand(cli, &out), 0) << out;
    // Column spacing is part of each match, and the closing newline makes extra text at a row's
    // end fail; without a channel option the channel reads -1.
    for (const char* line : {"output: 0x10000 Virtual output (channel -1)\n", "input:  0x10001 Virtual input (channel -1)\n",
                             "  1        Null output                      normal,enabled,default\n",
                             "  0x20000  Virtual multichannel driver      asio\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;

    // No input device is named here, yet the input line below must show 0x20000 too.
    ASSERT_EQ(RunCommand(cli + " --output 0x20000 --output-channel 2 --input-channel 3", &out), 0) << out;
    EXPECT_NE(out.find("output: 0x20000 Virtual multichannel driver (channel 2)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("input:  0x20000 Virtual multichannel driver (channel 3)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  3   Output 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  2   Mic 3\n"), std::string::npos) << out;

    ASSERT_EQ(RunCommand(cli + " --output 0x20009", &out), 1) << "a device asked for that fails to open: " << out;
    EXPECT_NE(out.find("output error 23"), std::string::npos) << out;
    // The failed device leaves no output open, rather than falling back to 0x10000 as in the first
    // run.
    EXPECT_NE(out.find("output: -1 none"), std::string::npos) << out;
}

}  // namespace
