/*
 * Tests the patching of buffer addresses into 48-bit little-endian fields of a control packet, and
 * the check that those fields lie inside it. The patching tests build an expected image beside the
 * real one and compare them whole, so a stray write fails as surely as a wrong sum. The misfit
 * tests look at the reported message and, for small images, at the exception raised when such a
 * patch is applied anyway.
 */
#include "backend/ctrl_pkt_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostrelrt::ctrl_pkt_patch;

// Added to addresses found in the map; the input and output addresses passed by the tests already
// include it.
constexpr uint64_t kBase = 0x80000000;
constexpr uint64_t kMask48 = (uint64_t(1) << 48) - 1;

uint64_t field(const std::vector<uint8_t>& image, uint64_t offset) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v |= uint64_t(image[offset + i]) << (8 * i);
    return v;
}

// Bits above the low 48 are dropped, so a sum stored through this helper wraps just as a masked
// one does.
void setField(std::vector<uint8_t>& image, uint64_t offset, uint64_t v) {
    for (int i = 0; i < 6; ++i) image[offset + i] = uint8_t(v >> (8 * i));
}

// An image whose every byte differs from its neighbours, so a stray write shows.
std::vector<uint8_t> image(std::size_t size) {
    std::vector<uint8_t> bytes(size);
    // Adding 13 changes the low byte at each step, and the XOR keeps neighbours different; the
    // pattern repeats after 256 bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = uint8_t(0xA5 ^ (i * 13));
    return bytes;
}

ctrl_pkt_patch patch(uint64_t offset, const std::string& name) { return {offset, 6, "add", name}; }

TEST(PatchCtrlPktImage, EachRuleAddsItsAddressAndNothingElseChanges) {
    const std::map<std::string, uint64_t> addresses = {
        {"buf_a", 0x1000}, {"coalesed_spills", 0x3000}, {"graph_ofm_ddr_0", 0x5000}};
    const uint64_t input = kBase + 0x2000, output = kBase + 0x4000;
    struct Case {
        const char* name;
        uint64_t fileValue;
        uint64_t expected;
        std::string err;
    };
    // The name tests are case-sensitive and try ifm_ddr before ofm_ddr, so x_ifm_ddr_ofm_ddr takes
    // the input address. Weight and spill names missing from the map leave the field as it was
    // without a message. In the last case the file value is 0x11 short of 2^48, so adding
    // 0x80002000 wraps to 0x80001FEF.
    const std::vector<Case> cases = {
        {"buf_a", 0x20, 0x20 + 0x1000 + kBase, ""},
        {"graph_ifm_ddr_3", 0x10, input + 0x10, ""},
        {"graph_ofm_ddr_1", 0x30, output + 0x30, ""},
        // A key of the map wins over every name test.
        {"coalesed_spills", 0x40, 0x40 + 0x3000 + kBase, ""},
        {"graph_ofm_ddr_0", 0x50, 0x50 + 0x5000 + kBase, ""},
        {"x_ifm_ddr_ofm_ddr", 0x60, input + 0x60, ""},
        {"graph_wts_ddr_0", 0x70, 0x70, ""},
        {"spill_ddr_2", 0x80, 0x80, ""},
        {"GRAPH_IFM_DDR", 0x90, 0x90,
         "Fully qualified name GRAPH_IFM_DDR does not contain ifm_ddr, wts_ddr or ofm_ddr!\n"},
        // Sums keep their low 48 bits.
        {"big_ifm_ddr", kMask48 - 0x10, (kMask48 - 0x10 + input) & kMask48, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = image(32);
        setField(bytes, 16, c.fileValue);
        // Copied after the file value is written, so the two images differ in the patched field
        // alone.
        std::vector<uint8_t> expected = bytes;
        setField(expected, 16, c.expected);
        testing::internal::CaptureStderr();
        ostrelrt::patch_ctrl_pkt_image(bytes, {patch(16, c.name)}, addresses, input, output);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(bytes, expected);
        EXPECT_EQ(field(bytes, 16), c.expected);
    }
}

TEST(PatchCtrlPktImage, RecordsApplyInOrderAndAnUnknownNameDoesNotStopThem) {
    std::vector<uint8_t> bytes = image(64);
    std::vector<uint8_t> expected = bytes;
    setField(expected, 0, field(bytes, 0) + kBase + 0x100);
    // Offset 58 puts the six bytes at the very end of the 64-byte image, as offset 0 puts them at
    // its start.
    setField(expected, 58, (field(bytes, 58) + kBase + 0x200) & kMask48);
    // Two records on one field add both addresses.
    setField(expected, 20, (field(bytes, 20) + 2 * (kBase + 0x300)) & kMask48);
    testing::internal::CaptureStderr();
    ostrelrt::patch_ctrl_pkt_image(
        bytes, {patch(0, "a_ifm_ddr"), patch(30, "unknown"), patch(58, "b_ofm_ddr"), patch(20, "c"), patch(20, "c")},
        {{"c", 0x300}}, kBase + 0x100, kBase + 0x200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Fully qualified name unknown does not contain ifm_ddr, wts_ddr or ofm_ddr!\n");
    EXPECT_EQ(bytes, expected);
}

TEST(CtrlPktPatchesMisfit, AFieldMustLieWithinTheImage) {
    struct Case {
        uint64_t offset;
        uint64_t imageSize;
        bool fits;
    };
    // Offsets near the 64-bit limit catch a check that adds carelessly: maxOffset - 2 plus 6 wraps
    // to 3, which would seem to fit in 32 bytes.
    const uint64_t maxOffset = std::numeric_limits<uint64_t>::max();
    for (const Case c :
         {Case{0, 6, true}, Case{26, 32, true}, Case{27, 32, false}, Case{32, 32, false}, Case{0, 5, false},
          Case{0, 0, false}, Case{maxOffset - 2, 32, false}, Case{maxOffset, maxOffset, false}}) {
        SCOPED_TRACE(c.offset);
        const std::optional<std::string> misfit =
            ostrelrt::ctrl_pkt_patches_misfit({patch(c.offset, "probe")}, c.imageSize);
        EXPECT_EQ(!misfit, c.fits);
        if (misfit) {
            EXPECT_EQ(*misfit, "[Error] Control packet patch probe at offset " + std::to_string(c.offset) +
                                   " reaches past the " + std::to_string(c.imageSize) +
                                   "-byte control packet! Control packets disabled.");
        }
        // The case with an image size of maxOffset can be checked by arithmetic only, since no
        // such image could be allocated.
        if (c.fits || c.imageSize > 64) continue;
        std::vector<uint8_t> bytes = image(c.imageSize);
        // The name contains ifm_ddr so that a rule applies and the field really has to be
        // accessed; an unknown name would only be reported.
        EXPECT_THROW(ostrelrt::patch_ctrl_pkt_image(bytes, {patch(c.offset, "probe_ifm_ddr")}, {}, 0, 0),
                     std::out_of_range);
    }
}

TEST(CtrlPktPatchesMisfit, NamesTheFirstRecordThatDoesNotFit) {
    // In 16 bytes, offset 10 ends exactly at the limit and 11 goes one byte over. Offset 12 does
    // not fit either, but the message must name the earlier record.
    const std::optional<std::string> misfit = ostrelrt::ctrl_pkt_patches_misfit(
        {patch(0, "a_ifm_ddr"), patch(10, "b_ofm_ddr"), patch(11, "c_ofm_ddr"), patch(12, "d")}, 16);
    ASSERT_TRUE(misfit);
    EXPECT_EQ(*misfit,
              "[Error] Control packet patch c_ofm_ddr at offset 11 reaches past the 16-byte control packet! "
              "Control packets disabled.");
}

}  // namespace
