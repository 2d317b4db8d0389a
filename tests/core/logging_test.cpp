// The log line: its stamp, and a message longer than the line buffer.
#include "core/logging.h"
#include "core/module_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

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

// Lines of the real-time threads wait in their queue until a host thread
// flushes it (or logs), keep their order and come before the host's line; a
// full queue drops what does not fit and says how many, and a thread logging
// after the flush starts a fresh queue.
TEST(LogLineRealtime, QueuedLinesComeOutOnTheHostInOrderAndAnOverflowIsCounted) {
    LogCapture log;
    std::thread realtime([] {
        EXPECT_EQ(LogLineRealtime("Record latency: %.f ms of freq: %d, chans: %d.\n", 41.6f, 44100, 1), 1);
        EXPECT_EQ(LogLineRealtime("Record ON\n"), 1);
    });
    realtime.join();
    EXPECT_TRUE(log.Lines().empty()) << "a real-time line was written on its own thread";
    LogLine("host\n");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]Record latency: 42 ms of freq: 44100, chans: 1\.\n)")))
        << lines[0];
    EXPECT_NE(lines[1].find("]Record ON\n"), std::string::npos);
    EXPECT_NE(lines[2].find("]host\n"), std::string::npos);

    int queued = 0;
    for (int i = 0; i < 100; ++i) queued += LogLineRealtime("line %d\n", i);
    EXPECT_LT(queued, 100);
    FlushRealtimeLog();
    lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u + queued + 1);
    EXPECT_NE(lines[3].find("]line 0\n"), std::string::npos);
    EXPECT_NE(lines.back().find(std::to_string(100 - queued) + " lines of real-time threads dropped"), std::string::npos) << lines.back();
    EXPECT_EQ(LogLineRealtime("after\n"), 1);
    FlushRealtimeLog();
    EXPECT_NE(log.Lines().back().find("]after\n"), std::string::npos);
}
