/*
 * Fixes the byte format that carries model arguments as one blob and checks that it decodes back.
 * The blob is a row of 64-bit little-endian fields: the input count, then address, rank and
 * dimensions of each input, then the same for the outputs. Expected bytes come from fields(),
 * which does not use the encoder. Further tests shorten blobs or declare too much in them, and the
 * decoder must refuse these.
 */
#include "client/model_arg_blob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_test_util.h"

namespace {

using ostrel_test::thrownIn;
using ostrel_test::whatOf;
using ostrelrt::OstrelRTException;
using ostrelrt::client::decodeModelArgBlob;
using ostrelrt::client::encodeModelArgBlob;
using ostrelrt::client::ModelArg;

// The tests encode and compare these pointers without dereferencing them, so the numbers need not
// be real memory.
void* address(uintptr_t a) { return reinterpret_cast<void*>(a); }

// Shifting emits the least significant byte first whatever the host's byte order: 0x1234 gives 34
// 12 and six zero bytes.
std::vector<uint8_t> fields(const std::vector<uint64_t>& values) {
    std::vector<uint8_t> bytes;
    for (uint64_t v : values)
        for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return bytes;
}

std::vector<uint8_t> encode(const std::vector<ModelArg>& in, const std::vector<ModelArg>& out) {
    std::vector<uint8_t> blob;
    encodeModelArgBlob(blob, in, out);
    return blob;
}

void expectSame(const std::vector<ModelArg>& got, const std::vector<ModelArg>& want) {
    // A failed size check returns from this helper, which keeps the loop from indexing past a
    // shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].data, want[i].data);
        EXPECT_EQ(got[i].shape, want[i].shape);
    }
}

TEST(ModelArgBlob, LayoutIsLittleEndianFieldsWithoutPadding) {
    struct Case {
        const char* name;
        std::vector<ModelArg> in, out;
        std::vector<uint64_t> fields;
    };
    // The third case reads as one input at 0xA0 of rank 2 with dimensions 1 and 3, then one output
    // at 0xB0 of rank 1 with dimension 1. A rank 0 entry still takes an address and a rank field.
    const Case cases[] = {
        {"nothing", {}, {}, {0, 0}},
        {"rank 0", {{address(0x1234), {}}}, {}, {1, 0x1234, 0, 0}},
        {"one in, one out", {{address(0xA0), {1, 3}}}, {{address(0xB0), {1}}}, {1, 0xA0, 2, 1, 3, 1, 0xB0, 1, 1}},
        {"wide values",
         {},
         {{address(0x0102030405060708), {0xFFFFFFFFFFFFFFFF}}},
         {0, 1, 0x0102030405060708, 1, 0xFFFFFFFFFFFFFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.in, c.out), fields(c.fields));
    }
    // Nine fields of 8 bytes each.
    EXPECT_EQ(encode({{address(0xA0), {1, 3}}}, {{address(0xB0), {1}}}).size(), 72u);
}

TEST(ModelArgBlob, EncodingAppends) {
    // The byte already present stays, so the fields start at offset 1; two zero counts add 16
    // bytes.
    std::vector<uint8_t> blob = {7};
    encodeModelArgBlob(blob, {}, {});
    EXPECT_EQ(blob, (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ModelArgBlob, DecodesWhatWasEncoded) {
    // Includes a null address and entries without dimensions; the loops pair the lists as inputs
    // and outputs in nine combinations.
    const std::vector<std::vector<ModelArg>> lists = {
        {},
        {{address(8), {}}},
        {{address(16), {1, 3, 224, 224}}, {nullptr, {10}}, {address(24), {}}},
    };
    for (std::size_t a = 0; a < lists.size(); ++a) {
        for (std::size_t b = 0; b < lists.size(); ++b) {
            SCOPED_TRACE(std::to_string(a) + "/" + std::to_string(b));
            const std::vector<uint8_t> blob = encode(lists[a], lists[b]);
            std::vector<ModelArg> in, out;
            decodeModelArgBlob(blob.data(), blob.size(), in, out);
            expectSame(in, lists[a]);
            expectSame(out, lists[b]);
        }
    }
}

TEST(ModelArgBlob, DecodingReplacesPreviousRecordsAndIgnoresTrailingBytes) {
    std::vector<uint8_t> blob = encode({{address(8), {2}}}, {});
    // Eleven extra bytes, enough for a whole further field, must not be taken as another entry.
    blob.insert(blob.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    std::vector<ModelArg> in = {{address(1), {1}}, {address(2), {2}}};
    std::vector<ModelArg> out = {{address(3), {3}}};
    decodeModelArgBlob(blob.data(), blob.size(), in, out);
    expectSame(in, {{address(8), {2}}});
    EXPECT_TRUE(out.empty());
}

// The model library tells a blob's size apart from the blob; a size that stops inside an
// entry the blob declares must be refused, not read past.
TEST(ModelArgBlob, EveryTruncationIsRefused) {
    // Eleven fields make 88 bytes, so sizes 0 to 87 are tried, including cuts in the middle of a
    // field.
    const std::vector<uint8_t> blob = encode({{address(8), {1, 3}}, {address(9), {}}}, {{address(10), {4}}});
    for (std::size_t size = 0; size < blob.size(); ++size) {
        SCOPED_TRACE(size);
        // A copy of exactly `size` bytes, so the sanitizer sees any read beyond it.
        std::vector<uint8_t> prefix(blob.begin(), blob.begin() + size);
        std::vector<ModelArg> in = {{address(1), {1}}};
        std::vector<ModelArg> out = {{address(2), {2}}};
        EXPECT_THROW(decodeModelArgBlob(prefix.data(), prefix.size(), in, out), OstrelRTException);
        // Both lists were filled beforehand: a refused blob must leave neither old nor partly
        // decoded entries.
        EXPECT_TRUE(in.empty());
        EXPECT_TRUE(out.empty());
    }
}

TEST(ModelArgBlob, RefusalNamesWhatDoesNotFit) {
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        std::string message;
    };
    // The huge count targets size arithmetic: an entry needs at least 16 bytes, and 2^60 * 16 is
    // 2^64, which wraps to 0 in 64 bits, so a check that multiplies would accept it. The reported
    // byte is where the part that does not fit begins, such as 24 for dimensions that follow a
    // count, an address and a rank.
    const Case cases[] = {
        {"empty", {}, "ERROR: model argument blob of 0 bytes is too short for its input count (at byte 0)"},
        {"half a count",
         {1, 0, 0, 0},
         "ERROR: model argument blob of 4 bytes is too short for its input count (at byte 0)"},
        {"huge input count", fields({uint64_t{1} << 60, 0}),
         "ERROR: model argument blob of 16 bytes is too short for its 1152921504606846976 inputs (at byte 8)"},
        {"count past the entries", fields({2, 0x10, 0, 0}),
         "ERROR: model argument blob of 32 bytes is too short for its 2 inputs (at byte 8)"},
        {"huge rank", fields({1, 0x10, ~uint64_t{0}, 0}),
         "ERROR: model argument blob of 32 bytes is too short for input 0 (at byte 24)"},
        {"no output count", fields({1, 0x10, 1, 5}),
         "ERROR: model argument blob of 32 bytes is too short for its output count (at byte 32)"},
        {"output rank past the end", fields({0, 1, 0x10, 3, 1, 2}),
         "ERROR: model argument blob of 48 bytes is too short for output 0 (at byte 32)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ModelArg> in, out;
        EXPECT_TRUE(
            thrownIn(whatOf<OstrelRTException>([&] { decodeModelArgBlob(c.blob.data(), c.blob.size(), in, out); }),
                     "model_arg_blob.cpp", c.message));
    }
}

TEST(ModelArgBlob, NullBlobIsRefused) {
    std::vector<ModelArg> in, out;
    EXPECT_TRUE(thrownIn(whatOf<OstrelRTException>([&] { decodeModelArgBlob(nullptr, 64, in, out); }),
                         "model_arg_blob.cpp", "ERROR: model argument blob is null but said to hold 64 bytes"));
    // Null with size 0 gets the ordinary too-short message, the same as an empty vector, whose
    // data() may be null.
    EXPECT_TRUE(thrownIn(whatOf<OstrelRTException>([&] { decodeModelArgBlob(nullptr, 0, in, out); }),
                         "model_arg_blob.cpp",
                         "ERROR: model argument blob of 0 bytes is too short for its input count (at byte 0)"));
}

}  // namespace
