// The log line: its stamp, and a message longer than the line buffer.
#include "core/logging.h"
#include "core/module_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(LogLine, StampThenMessage) {
    LogCapture log;
    EXPECT_EQ(LogLine("tempo %d\n", 75), 1);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]tempo 75\n)")));
}

TEST(LogLine, LongMessageIsCutToTheBufferAndKeepsItsLineEnd) {
    LogCapture log;
    std::string message(20000, 'm');
    LogLine("%s\n", message.c_str());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), static_cast<size_t>(kLogBufferSize - 1));
    EXPECT_EQ(lines[0].back(), '\n');
}
