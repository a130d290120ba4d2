#include "backend/transaction_binary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/transaction_op.h"
#include "common/temp_dir.h"

namespace {

using ostrel_test::TempDir;

// A binary of `fileBytes` bytes whose header announces `total`; bytes after the total word
// count up so that any misplaced copy shows.
std::string binaryFile(uint32_t total, std::size_t fileBytes) {
    std::string bytes(fileBytes, '\0');
    for (std::size_t i = 0; i < fileBytes; ++i) bytes[i] = char(i * 7 + 3);
    if (fileBytes >= 16) std::memcpy(bytes.data() + 12, &total, 4);
    return bytes;
}

std::vector<uint8_t> toBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string notValid(const std::string& path) { return "Transaction Binary " + path + " not valid!"; }

TEST(TransactionBinary, InstructionStreamIsHeaderThenTheBinary) {
    struct Case {
        uint32_t total;
        std::size_t fileBytes;
    };
    // Exactly the header; a larger binary; a file longer than its total (the rest is not read).
    for (const Case c : {Case{16, 16}, Case{1000, 1000}, Case{40, 100}}) {
        SCOPED_TRACE(c.fileBytes);
        TempDir dir;
        const std::string content = binaryFile(c.total, c.fileBytes);
        const std::vector<uint8_t> binary =
            ostrelrt::read_transaction_binary(dir.write("a_ml_txn.bin", content).string());
        ASSERT_EQ(binary, toBytes(content.substr(0, c.total)));

        const std::vector<uint8_t> stream = ostrelrt::serialize_transaction(binary);
        ASSERT_EQ(stream.size(), c.total + 8u);
        uint32_t words[2];
        std::memcpy(words, stream.data(), 8);
        EXPECT_EQ(words[0], 0u);
        EXPECT_EQ(words[1], c.total + 8u);
        EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 8, stream.end()), binary);
    }
}

TEST(TransactionBinary, UnusableFilesAreNotValid) {
    struct Case {
        const char* what;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"shorter than the header", std::string(15, '\x10')},
        {"total below the header", binaryFile(15, 64)},
        {"total zero", binaryFile(0, 64)},
        {"total beyond the file", binaryFile(65, 64)},
        {"largest total", binaryFile(std::numeric_limits<uint32_t>::max(), 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("x_ml_txn.bin", c.content).string();
        try {
            ostrelrt::read_transaction_binary(path);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), notValid(path));
        }
    }
}

TEST(TransactionBinary, MissingPathAndDirectoryAreNotValidWithThePathAsGiven) {
    TempDir dir;
    for (const std::string& path : {(dir.path() / "absent_ml_txn.bin").string(), std::string("rel/../absent.bin"),
                                    std::string(), dir.path().string()}) {
        SCOPED_TRACE(path);
        try {
            ostrelrt::read_transaction_binary(path);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), notValid(path));
        }
    }
}

// A total that fits the file but not the 32-bit size word of the instruction stream. The file
// is sparse: nothing of it is read or allocated.
TEST(TransactionBinary, TotalTooLargeForTheSizeWordIsNotValid) {
    TempDir dir;
    const std::string path =
        dir.write("big_ml_txn.bin", binaryFile(std::numeric_limits<uint32_t>::max() - 7, 16)).string();
    std::filesystem::resize_file(path, uint64_t(1) << 32);
    try {
        ostrelrt::read_transaction_binary(path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), notValid(path));
    }
}

TEST(TransactionOp, RecordAnnouncesItsSerializedSize) {
    const std::vector<uint8_t> binary = toBytes(binaryFile(24, 24));
    const ostrelrt::transaction_op op(binary.data(), 24);
    EXPECT_EQ(op.name(), "transaction_op");
    EXPECT_EQ(op.size(), 32u);
    // The size word must hold total + 8; the check comes before anything is copied.
    EXPECT_THROW(ostrelrt::transaction_op(binary.data(), std::numeric_limits<uint32_t>::max() - 7), std::length_error);
}

}  // namespace
