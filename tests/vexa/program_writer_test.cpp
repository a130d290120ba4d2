#include <gtest/gtest.h>

#include <string>

#include "fixtures/qxe_program.h"

namespace {

using ostrel_test::le32;
using ostrel_test::QxeProgram;

// Other suites build model directories with these files; their layout is what the back end
// and the emulator read.
TEST(QxeProgramWriter, WritesProgramsAndTheFilesThatCarryThem) {
    QxeProgram program;
    program.copy(1, 2, 3, 4, 5).addI8(6, 7, 8, 9, 10, 11, 12);
    const std::string words = le32(0x31455851) + le32(2) + le32(1) + le32(1) + le32(2) + le32(3) + le32(4) + le32(5) +
                              le32(4) + le32(6) + le32(7) + le32(8) + le32(9) + le32(10) + le32(11) + le32(12);
    EXPECT_EQ(program.bytes(), words);
    EXPECT_EQ(program.bytes().substr(0, 4), "QXE1");

    const std::string txn = program.transactionBinary();
    EXPECT_EQ(txn, std::string(12, '\0') + le32(static_cast<uint32_t>(16 + words.size())) + words);
    EXPECT_EQ(ostrel_test::transactionBinary("ab", {1, 2, 3}), le32(1) + le32(2) + le32(3) + le32(18) + "ab");
    EXPECT_EQ(ostrel_test::instructionStream(txn), le32(0) + le32(static_cast<uint32_t>(txn.size() + 8)) + txn);
    EXPECT_EQ(program.elfFile(), std::string("\x7f"
                                             "ELF") +
                                     words);

    EXPECT_EQ(QxeProgram().mulBf16(0, 0, 0, 0, 0, 0, 0).bytes().substr(8, 4), le32(3));
    EXPECT_EQ(QxeProgram().addBf16(0, 0, 0, 0, 0, 0, 0).bytes().size(), 8u + 4 * 8);
    EXPECT_EQ(QxeProgram().copyViaPacket(6, 16, 32, 5, 8, 128).bytes(),
              le32(0x31455851) + le32(1) + le32(5) + le32(6) + le32(16) + le32(32) + le32(5) + le32(8) + le32(128));
    EXPECT_EQ(QxeProgram().magic(7).word(9).opCount(5).bytes(), le32(7) + le32(5) + le32(9));
    EXPECT_EQ(ostrel_test::le64(0x0102030405060708), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

}  // namespace
