// The snapshot bitmap: the bytes of the file, where it goes, and how its arrival is announced.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "controls_fixture.h"
#include "driver/controls/snapshot_bitmap.h"

namespace tova_test {
namespace {

class SnapshotTest : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        // Only the base folder is made here; the SystemRoot folder that SnapshotFile reads and the
        // Temp folder checked at the end of the first test must both be created by
        // WriteSnapshotBitmap itself.
        std::filesystem::create_directories(root_ / "C" / "Apps" / "Cam");
    }
    std::vector<uint8_t> SnapshotFile() {
        // If the file was never written the stream fails to open and the range is empty, so a
        // missing file shows up as an empty vector rather than an error.
        std::ifstream in(root_ / "C" / "Apps" / "Cam" / "SystemRoot" / "QXSNAP.bmp", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    NTSTATUS Write(const std::vector<uint8_t>& picture, ULONG width, ULONG height,
                   const char16_t* base = u"C:\\Apps\\Cam", SnapshotRows rows = SnapshotRows::BottomUp) {
        // The char16_t literal is passed as PCWSTR, which matches only where wide characters are
        // 16 bits, as on the driver's platform.
        return WriteSnapshotBitmap(Ctx(), picture.data(), width, height, reinterpret_cast<PCWSTR>(base),
                                   rows);
    }
};

// Builds the 54-byte header every snapshot must start with: a 14-byte file header and a 40-byte
// info header for one plane of 24 bits per pixel and no compression. For width 2, height 2 and a
// 16-byte body, the file-size field is 70 and the image-size field is 16.
std::vector<uint8_t> Header(uint32_t width, uint32_t height, uint32_t imageBytes) {
    std::vector<uint8_t> h = {'B', 'M'};
    auto put = [&h](uint32_t v, size_t n) {
        const std::vector<uint8_t> b = Le(v, n);
        h.insert(h.end(), b.begin(), b.end());
    };
    put(imageBytes + 54, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(width, 4);
    put(height, 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(imageBytes, 4);
    // The last 16 bytes are the four zeroed fields that follow the image size, which brings the
    // info header to its 40 bytes.
    put(0, 16);
    return h;
}

TEST_F(SnapshotTest, TheFileIsABottomUpBitmapWithPaddedRows) {
    struct Case {
        const char* name;
        ULONG width, height;
        std::vector<uint8_t> pixels;
        std::vector<uint8_t> body;
        SnapshotRows rows = SnapshotRows::BottomUp;
    };
    // Rows carry 3 bytes per pixel and are padded to a multiple of 4: width 4 gives 12 bytes and
    // no padding, width 2 gives 6 bytes plus 2 zeros. TopDown input has its rows written in
    // reverse order, so the last row given comes first in the file.
    const Case cases[] = {
        {"rows of 12 bytes",
         4,
         1,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"rows of 6 bytes get 2 more",
         2,
         2,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}},
        {"a top-down picture is turned over",
         4,
         2,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
         {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         SnapshotRows::TopDown},
        {"and padded",
         2,
         2,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {7, 8, 9, 10, 11, 12, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0},
         SnapshotRows::TopDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes to the same file, so each comparison also relies on a rewrite dropping
        // the previous case's bytes.
        ASSERT_EQ(Write(c.pixels, c.width, c.height, u"C:\\Apps\\Cam", c.rows), STATUS_SUCCESS);
        std::vector<uint8_t> want = Header(c.width, c.height, uint32_t(c.body.size()));
        want.insert(want.end(), c.body.begin(), c.body.end());
        EXPECT_EQ(SnapshotFile(), want);
    }
    // The writer also leaves a Temp folder next to SystemRoot under the base folder.
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "C" / "Apps" / "Cam" / "Temp"));
}

TEST_F(SnapshotTest, ASavedSnapshotIsAnnouncedOnceAndRepeatsTheFrame) {
    const std::vector<uint8_t> pixels(4 * 2 * 3, 0x40);
    // A trailing backslash on the base must lead to the same file as the bare folder name.
    ASSERT_EQ(Write(pixels, 4, 2, u"C:\\Apps\\Cam\\"), STATUS_SUCCESS);
    // Width 4 gives 12-byte rows that need no padding, so two rows are exactly 24 bytes after the
    // header.
    EXPECT_EQ(SnapshotFile().size(), 54u + 24u);
    EXPECT_EQ(ntsim::RegGetDword(kUserControlKey, u"HwSnapSaveOK"), 1u);
    EXPECT_EQ(Context().Device.RepeatLastFrame, 1);
    // The saved flag reads 1 once and is cleared by the read, so a second take sees 0.
    EXPECT_EQ(TakeSnapshotSaved(Ctx()), 1);
    EXPECT_EQ(TakeSnapshotSaved(Ctx()), 0);
    EXPECT_EQ(ntsim::OpenHandleCount(), 0u);
}

TEST_F(SnapshotTest, NothingIsAnnouncedWhenTheFileCannotBeWritten) {
    const std::vector<uint8_t> pixels(12, 1);
    struct Case {
        const char* name;
        const char16_t* base;
        ULONG width, height;
        NTSTATUS want;
    };
    // "C:\" plus 246 letters is 249 characters, one more than the 248 the case allows.
    const std::u16string tooLong = u"C:\\" + std::u16string(246, u'a');
    const Case cases[] = {
        {"no such folder", u"C:\\Nowhere", 4, 1, STATUS_OBJECT_PATH_NOT_FOUND},
        {"no folder at all", u"", 4, 1, STATUS_OBJECT_PATH_NOT_FOUND},
        {"a folder name over 248 characters", tooLong.c_str(), 4, 1, STATUS_OBJECT_PATH_NOT_FOUND},
        {"no picture", u"C:\\Apps\\Cam", 0, 1, STATUS_INVALID_PARAMETER},
        {"a picture no bitmap can hold", u"C:\\Apps\\Cam", 0xFFFF, 0xFFFF, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Write(pixels, c.width, c.height, c.base), c.want);
    }
    // None of the failures may leave the registry key, the saved flag or the repeat-frame request
    // behind.
    EXPECT_FALSE(ntsim::RegKeyExists(kUserControlKey));
    EXPECT_EQ(TakeSnapshotSaved(Ctx()), 0);
    EXPECT_EQ(Context().Device.RepeatLastFrame, 0);
}

TEST_F(SnapshotTest, ALaterSnapshotReplacesTheWholeFile) {
    // The first file is 54 + 192 bytes; the second write must truncate it to 66 bytes instead of
    // overwriting only the start.
    ASSERT_EQ(Write(std::vector<uint8_t>(8 * 8 * 3, 7), 8, 8), STATUS_SUCCESS);
    ASSERT_EQ(Write(std::vector<uint8_t>(4 * 1 * 3, 9), 4, 1), STATUS_SUCCESS);
    const std::vector<uint8_t> file = SnapshotFile();
    ASSERT_EQ(file.size(), 54u + 12u);
    EXPECT_EQ(file.back(), 9);
}

}  // namespace
}  // namespace tova_test
