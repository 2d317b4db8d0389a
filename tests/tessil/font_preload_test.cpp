// A font loaded ahead of its FontInit: the next FontInit takes the font over
// without loading the file again, and the font still goes when its last real
// handle does.
#include <gtest/gtest.h>

#include <unistd.h>

#include "fonts.h"

using namespace tessil;

namespace {

const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

TEST(FontPreloadTest, TheNextFontInitTakesThePreloadedFontOver) {
    ASSERT_EQ(access(kFont, R_OK), 0) << "TimGM6mb soundfont missing";
    const int loads = FontLoadCount();
    int error = 0;
    StartFontPreload(kFont);
    HSOUNDFONT font = FontInit(kFont, &error);
    ASSERT_NE(font, 0u);
    EXPECT_EQ(FontLoadCount(), loads + 1) << "loaded once, by the preload";
    ASSERT_TRUE(FontFree(font, &error));
    font = FontInit(kFont, &error);
    EXPECT_EQ(FontLoadCount(), loads + 2) << "the preload's handle must not keep the font after its last real one";
    ASSERT_TRUE(FontFree(font, &error));

    // A FontInit that fails leaves the preloaded font to the next one.
    StartFontPreload(kFont);
    EXPECT_EQ(FontInit("/etc/hostname", &error), 0u);
    EXPECT_EQ(error, BASS_ERROR_FILEFORM);
    font = FontInit(kFont, &error);
    ASSERT_NE(font, 0u);
    EXPECT_EQ(FontLoadCount(), loads + 3);
    ASSERT_TRUE(FontFree(font, &error));
    font = FontInit(kFont, &error);
    EXPECT_EQ(FontLoadCount(), loads + 4);
    ASSERT_TRUE(FontFree(font, &error));

    // A preload that fails changes nothing.
    StartFontPreload("/nonexistent.sf2");
    font = FontInit(kFont, &error);
    ASSERT_NE(font, 0u);
    EXPECT_EQ(FontLoadCount(), loads + 5);
    ASSERT_TRUE(FontFree(font, &error));
}

}  // namespace
