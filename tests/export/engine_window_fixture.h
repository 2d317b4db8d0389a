// The engine started in a temporary working directory with a message window
// for the export tests: the messages posted to it, and the check that an
// export left nothing under a name (nor its temporary ".part" beside it).
#pragma once

#include "export_fixtures.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

class EngineWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoadRuntimeLibrariesByPath();
        window = kh_window_create();
        ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    }
    void TearDown() override {
        KE_DestroyObjects();
        if (window) kh_window_destroy(window);
    }
    std::vector<Message> Messages() { return PendingMessages(window); }
    // Nothing under the asked name, and no temporary file beside it.
    static void ExpectNoFile(const std::string& path) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
        EXPECT_FALSE(std::filesystem::exists(path + ".part")) << path << ".part";
    }

    TempDir dir;
    LogCapture log;
    void* window = nullptr;
};
