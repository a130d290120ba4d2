#include "backend/binary_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/temp_dir.h"

namespace {

using ostrel_test::TempDir;

struct Read {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size;
    std::string err;
};

// The starting size of 77 matches no file written here, so a size left untouched can be told from
// one that was set.
Read readFile(const std::string& path, uint64_t initialSize = 77) {
    Read r;
    r.size = initialSize;
    testing::internal::CaptureStderr();
    r.bytes.reset(ostrelrt::read_binary_file(path, &r.size));
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(ReadBinaryFile, ReadsTheWholeFile) {
    TempDir dir;
    // The explicit length keeps the leading zero byte from ending the string, and the split
    // literal stops the \x7f escape from swallowing the "c" of "control".
    const std::string content(
        "\x00\x01\xff\x7f"
        "control packet",
        18);
    const Read r = readFile(dir.write("ctrl_pkt0.bin", content).string());
    ASSERT_TRUE(r.bytes);
    EXPECT_EQ(r.size, content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.get()), r.size), content);
    EXPECT_EQ(r.err, "");
}

TEST(ReadBinaryFile, EmptyFileGivesAnEmptyArray) {
    TempDir dir;
    const Read r = readFile(dir.write("ctrl_pkt0.bin", "").string());
    // A non-null pointer is what separates an empty file from a failed read.
    EXPECT_TRUE(r.bytes);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.err, "");
}

TEST(ReadBinaryFile, UnopenablePathsReportAndLeaveTheSize) {
    TempDir dir;
    // A device has no size to read by and may never end.
    const std::string device = (dir.path() / "zero.bin").string();
    std::filesystem::create_symlink("/dev/zero", device);
    for (const std::string& path : {std::string(), (dir.path() / "absent.bin").string(), dir.path().string(), device}) {
        SCOPED_TRACE(path);
        const Read r = readFile(path);
        EXPECT_FALSE(r.bytes);
        EXPECT_EQ(r.size, 77u);
        EXPECT_EQ(r.err, "[Error] File path invalid! path: " + path + "\n");
    }
}

}  // namespace
