/*
 * Checks that the loader returns datasets of one-byte elements unchanged, or widened from bf16 to
 * fp32, and fails with exact messages otherwise. A fixture writes params.h5 from a table of cases
 * and keeps the expected bytes in data_; tests load a dataset and compare it with those bytes or
 * with widenReference. Damaged files are made by writing a good file, closing it and patching its
 * bytes, since libhdf5 would not write them itself. Many tests also count the open HDF5 handles
 * afterwards, so a leak shows on successful and failing paths.
 */
#include "client/param_loader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/hdf5_file.h"
#include "common/temp_dir.h"
#include "fixtures/hdf5_writer.h"
#include "ostrelrt/exceptions.h"

namespace {

using ostrel_test::Hdf5Writer;
using ostrel_test::TempDir;
using ostrelrt::client::loadParamFromDir;
using Bytes = std::vector<uint8_t>;

// The loader hands over memory that the caller owns and must release with free, not delete.
struct Freed {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, Freed>;

Buffer load(const std::string& dir, const std::string& file, const std::string& dataset, const std::string& transform) {
    return Buffer(static_cast<uint8_t*>(loadParamFromDir(dir, file, dataset, transform)));
}

// A linear congruential generator modulo 2^32; the top byte is taken because the low bits of such
// a generator repeat quickly. The same size and seed give the same bytes, so expected data can be
// generated again instead of being stored.
Bytes pattern(std::size_t n, uint32_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = static_cast<uint8_t>(seed >> 24);
    }
    return b;
}

// The widening as a plain reference: every whole little-endian 16-bit value v becomes the
// little-endian 32-bit value v << 16; the result is twice the input, a leftover tail zero.
Bytes widenReference(const Bytes& in) {
    // For example {0x80, 0x3F} gives v = 0x3F80 and w = 0x3F800000, stored as 00 00 80 3F. Three
    // input bytes give six output bytes: one value is converted and the last two bytes keep their
    // initial zero.
    Bytes out(2 * in.size(), 0);
    // Written as 2 * k + 1 < size rather than with size - 1, which would wrap around for empty
    // input.
    for (std::size_t k = 0; 2 * k + 1 < in.size(); ++k) {
        const uint32_t v = uint32_t(in[2 * k]) | uint32_t(in[2 * k + 1]) << 8;
        const uint32_t w = v << 16;
        for (int j = 0; j < 4; ++j) out[4 * k + j] = uint8_t(w >> (8 * j));
    }
    return out;
}

Bytes bytesOf(const uint8_t* p, std::size_t n) { return Bytes(p, p + n); }

// Open HDF5 objects of all files: every handle of the reader must be closed again.
ssize_t openHdf5Objects() { return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL); }

// `f` throws OstrelRTException from `file`:`line` with exactly `message`.
void expectRuntimeError(const std::function<void()>& f, const std::string& fileLine, const std::string& message) {
    // An exception of another type is not caught here and fails the test by itself.
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const ostrelrt::OstrelRTException& e) {
        const std::string what = e.what();
        const std::string tail = fileLine + ": " + message;
        // Guards the unsigned subtractions below, which would wrap around if the text were shorter
        // than the expected tail.
        ASSERT_GE(what.size(), tail.size()) << what;
        EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
        // Nothing but the build's path of the source stands before the location.
        EXPECT_EQ(what.find(':'), what.size() - tail.size() + fileLine.find(':')) << what;
    }
    // A read that failed must have closed its handles as well.
    EXPECT_EQ(openHdf5Objects(), 0);
}

const std::string kLoader = "param_loader.cpp";
// The location is part of the error text, so tests name the reported line as well as the message.
std::string at(int line) { return kLoader + ":" + std::to_string(line); }

// One-byte datasets of several types, ranks and sizes, each read back byte for byte.
struct DatasetCase {
    const char* name;
    // A function rather than a ready handle: each call makes a new type, which its user closes
    // with H5Tclose.
    hid_t (*type)();
    std::vector<hsize_t> dims;  // empty: scalar
    bool chunked;
};

// Copied because HDF5's predefined types cannot be closed, whereas SetUp closes the type of each
// case in the same way.
hid_t u8() { return H5Tcopy(H5T_NATIVE_UINT8); }
hid_t i8() { return H5Tcopy(H5T_STD_I8LE); }
hid_t bitfield8() { return H5Tcopy(H5T_STD_B8LE); }
hid_t opaque1() {
    hid_t t = H5Tcreate(H5T_OPAQUE, 1);
    H5Tset_tag(t, "raw");
    return t;
}
hid_t string1() {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, 1);
    return t;
}

// A scalar has no dimensions and counts as 1, the empty product; a dimension of 0 makes the count
// 0.
std::size_t elements(const std::vector<hsize_t>& dims) {
    std::size_t n = 1;
    for (hsize_t d : dims) n *= d;
    return n;
}

// A slash in a name puts the dataset inside groups. The last field asks for a chunked dataset. The
// zero-sized cases exercise reads that return no bytes.
const std::vector<DatasetCase> kCases = {
    {"scalar", u8, {}, false},
    {"empty", u8, {0}, false},
    {"one", i8, {1}, false},
    {"odd", u8, {7}, false},
    {"ten", u8, {10}, false},
    {"a/matrix", i8, {3, 5}, false},
    {"a/b/cube", u8, {2, 3, 5}, false},
    {"a/b/c/rank4", bitfield8, {4, 1, 3, 3}, false},
    {"opaque", opaque1, {9}, false},
    {"text", string1, {13}, false},
    {"deflated/big", u8, {100003}, true},
    {"deflated/grid", i8, {17, 33}, true},
    {"emptyrows", u8, {0, 4}, false},
};

class ParamLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // The writer is local to SetUp, so the file is closed before a test opens it.
        Hdf5Writer w(file("params.h5"));
        uint32_t seed = 1;
        for (const DatasetCase& c : kCases) {
            hid_t type = c.type();
            // A new seed for each dataset keeps their contents different, so returning the wrong
            // dataset would show.
            data_[c.name] = pattern(elements(c.dims), seed++);
            w.dataset(c.name, type, c.dims, data_[c.name].data(), c.chunked);
            H5Tclose(type);
        }
        // The datasets from here to string2 have elements of more than one byte and exist to be
        // refused.
        const uint16_t wide[3] = {1, 2, 3};
        w.dataset("u16", H5T_NATIVE_UINT16, {3}, wide);
        const int32_t ints[2] = {1, 2};
        w.dataset("i32", H5T_NATIVE_INT32, {2}, ints);
        const float floats[2] = {1.0f, 2.0f};
        w.dataset("f32", H5T_NATIVE_FLOAT, {2}, floats);
        hid_t vlen = H5Tcopy(H5T_C_S1);
        H5Tset_size(vlen, H5T_VARIABLE);
        const char* strings[1] = {"x"};
        w.dataset("vlstring", vlen, {1}, strings);
        H5Tclose(vlen);
        hid_t two = H5Tcopy(H5T_C_S1);
        H5Tset_size(two, 2);
        // Four characters make two elements of two bytes each.
        w.dataset("string2", two, {2}, "abcd");
        H5Tclose(two);
        // Two little-endian bf16 values: 0x3F80 is 1.0 and 0x4000 is 2.0.
        const uint8_t spec[4] = {0x80, 0x3F, 0x00, 0x40};
        w.dataset("spec", H5T_NATIVE_UINT8, {4}, spec);
        w.group("onlygroup/inner");
        w.softLink("/a/matrix", "alias");
        // HDF5 allows a soft link whose target does not exist; it fails first when it is followed.
        w.softLink("/nowhere", "dangling");
    }

    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
    std::string dir() const { return dir_.path().string(); }

    TempDir dir_;
    std::map<std::string, Bytes> data_;
};

TEST_F(ParamLoader, ReadsOneByteDatasetsByteForByteWithAndWithoutWidening) {
    for (const DatasetCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes& expected = data_[c.name];
        // A leading slash must make no difference to which dataset is found.
        for (const std::string& name : {std::string(c.name), "/" + std::string(c.name)}) {
            Buffer plain = load(dir(), "params.h5", name, "");
            // Holds for the empty datasets too: a successful load returns a pointer that is not
            // null even when there are no bytes behind it.
            ASSERT_TRUE(plain);
            EXPECT_EQ(bytesOf(plain.get(), expected.size()), expected);
        }
        Buffer wide = load(dir(), "params.h5", c.name, "bf16tof32");
        ASSERT_TRUE(wide);
        EXPECT_EQ(bytesOf(wide.get(), 2 * expected.size()), widenReference(expected));
        EXPECT_EQ(openHdf5Objects(), 0);
    }
}

TEST_F(ParamLoader, WidensBf16ToFp32) {
    Buffer wide = load(dir(), "params.h5", "spec", "bf16tof32");
    EXPECT_EQ(bytesOf(wide.get(), 8), (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}));
    float values[2];
    // Copied rather than read through a cast pointer, which would break the aliasing rules. The
    // comparison with 1.0 and 2.0 relies on a little-endian host.
    std::memcpy(values, wide.get(), sizeof values);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], 2.0f);
}

TEST_F(ParamLoader, OddSizesConvertWholeValuesAndZeroTheTail) {
    // One byte holds no whole value, so its two output bytes are both zero. For 4095 bytes, 2047
    // values fill 8188 output bytes and the last two, up to 8190, stay zero.
    for (std::size_t n : {1u, 3u, 7u, 4095u}) {
        SCOPED_TRACE(n);
        const Bytes bytes = pattern(n, 99);
        {
            // The inner scope closes the writer, so the file is complete before it is loaded.
            Hdf5Writer w(file("odd.h5"));
            w.dataset("v", H5T_NATIVE_UINT8, {n}, bytes.data());
        }
        Buffer wide = load(dir(), "odd.h5", "v", "bf16tof32");
        const Bytes got = bytesOf(wide.get(), 2 * n);
        EXPECT_EQ(got, widenReference(bytes));
        EXPECT_EQ(got[2 * n - 1], 0);
        EXPECT_EQ(got[2 * n - 2], 0);
    }
}

TEST_F(ParamLoader, SoftLinksAreFollowed) {
    Buffer viaLink = load(dir(), "params.h5", "alias", "");
    // The link leads to the 3 by 5 matrix, hence 15 bytes.
    EXPECT_EQ(bytesOf(viaLink.get(), 15), data_["a/matrix"]);
}

TEST_F(ParamLoader, MissingDatasetsGiveTheNotFoundMessage) {
    const std::string path = dir() + "/params.h5";
    // Covers missing names at several depths, a path that continues below a dataset, groups, a
    // link without a target, the empty name and the root. They share one message, which quotes the
    // name as it was passed.
    for (const char* name : {"absent", "a/absent", "nogroup/data", "no/such/deep/data", "a/matrix/below", "onlygroup",
                             "onlygroup/inner", "onlygroup/inner/x", "dangling", "", "/", "a"}) {
        SCOPED_TRACE(name);
        expectRuntimeError([&] { load(dir(), "params.h5", name, ""); }, at(33),
                           "could not find key '" + std::string(name) + "' in '" + path + "'\n");
    }
}

// The element size decides, not the kind of type: one-byte strings load, two-byte ones do not. A
// valid transform does not change the refusal.
TEST_F(ParamLoader, ElementsWiderThanOneByteAreRefused) {
    for (const char* name : {"u16", "i32", "f32", "vlstring", "string2"}) {
        SCOPED_TRACE(name);
        for (const char* transform : {"", "bf16tof32"}) {
            expectRuntimeError([&] { load(dir(), "params.h5", name, transform); }, at(38),
                               "only byte-sized datatypes can be read.\n");
        }
    }
}

TEST_F(ParamLoader, OtherTransformsAreRefusedAfterTheRead) {
    // The name is compared exactly, so other letter case or a trailing space is refused.
    for (const char* transform : {"BF16TOF32", "bf16tof32 ", "fp32", "Bf16ToF32"}) {
        SCOPED_TRACE(transform);
        expectRuntimeError([&] { load(dir(), "params.h5", "ten", transform); }, at(790),
                           "ERROR: only bfloat16 to float32 (bf16tof32) transform supported!");
    }
    // The dataset is read first, so its own failure wins.
    expectRuntimeError([&] { load(dir(), "params.h5", "absent", "BF16TOF32"); }, at(33),
                       "could not find key 'absent' in '" + dir() + "/params.h5'\n");
}

TEST_F(ParamLoader, FilesThatAreNotReadableHdf5GiveTheUnableToReadMessage) {
    std::ifstream in(file("params.h5"), std::ios::binary);
    // The extra parentheses around the first iterator stop this from being parsed as a function
    // declaration.
    std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure that the cuts below, at 40 bytes and at half the file, really remove content.
    ASSERT_GT(good.size(), 1000u);
    const std::string signature = "\x89HDF\r\n\x1a\n";
    // Ranges from no content, through a valid signature with nothing usable behind it, to a good
    // file missing its last byte. Each has to be refused when it is opened, before the dataset is
    // looked up.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.h5", ""},
        {"text.h5", "this is not an HDF5 file\n"},
        {"signature-only.h5", signature},
        {"signature-garbage.h5", signature + std::string(600, '\xff')},
        {"truncated-superblock.h5", good.substr(0, 40)},
        {"truncated-half.h5", good.substr(0, good.size() / 2)},
        {"truncated-by-one.h5", good.substr(0, good.size() - 1)},
    };
    for (const auto& file : files) {
        const std::string& name = file.first;  // a lambda may not capture a structured binding
        SCOPED_TRACE(name);
        dir_.write(name, file.second);
        expectRuntimeError([&] { load(dir(), name, "ten", ""); }, at(27),
                           "ERROR: unable to read file '" + dir() + "/" + name + "'\n");
    }
    // Missing files and directories, with the path exactly as built: nothing is normalised.
    std::filesystem::create_directory(dir_.path() / "sub");
    // The second entry ends its directory in a slash, so the message must show two slashes in a
    // row. The third names a directory where a file is expected.
    for (const auto& file : std::vector<std::pair<std::string, std::string>>{
             {dir(), "absent.h5"}, {dir() + "/", "params.h5x"}, {dir(), "sub"}, {dir() + "/nodir", "params.h5"}}) {
        const std::string& modelDir = file.first;
        const std::string& name = file.second;
        SCOPED_TRACE(name);
        expectRuntimeError([&] { load(modelDir, name, "ten", ""); }, at(27),
                           "ERROR: unable to read file '" + modelDir + "/" + name + "'\n");
    }
}

// Damage inside the file that opening does not notice surfaces from the read as the HDF5
// layer's own error, unchanged.
TEST_F(ParamLoader, CorruptCompressedDataFailsTheRead) {
    const std::string path = file("corrupt.h5");
    {
        Hdf5Writer w(path);
        const Bytes data = pattern(30000, 5);
        w.dataset("w", H5T_NATIVE_UINT8, {data.size()}, data.data(), true);
    }
    haddr_t address = 0;
    hsize_t size = 0;
    // The result is kept and asserted after the handles are closed, because a fatal assertion
    // inside the block would return early and leave them open.
    herr_t found = -1;
    {
        hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        hid_t d = H5Dopen2(f, "w", H5P_DEFAULT);
        hsize_t offset[1];
        unsigned mask = 0;
        hid_t space = H5Dget_space(d);
        // Gives the file position and stored length of chunk 0, so the damage can be aimed at
        // compressed data rather than at the metadata.
        found = H5Dget_chunk_info(d, space, 0, offset, &mask, &address, &size);
        H5Sclose(space);
        H5Dclose(d);
        H5Fclose(f);
    }
    ASSERT_GE(found, 0);
    // The 16 junk bytes must fit inside the chunk, or they would also damage what follows it.
    ASSERT_GT(size, 16u);
    {
        // Opening for both input and output keeps the existing content; output alone would
        // truncate the file.
        std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(std::streamoff(address));
        const std::string junk(16, '\xa5');
        io.write(junk.data(), std::streamsize(junk.size()));
    }
    try {
        load(dir(), "corrupt.h5", "w", "");
        ADD_FAILURE() << "no exception";
    } catch (const ostrelrt::OstrelRTException& e) {
        // Placed before the std::runtime_error handler so that the loader's own exception type
        // counts as a failure even if the later handler could also catch it.
        ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
        const std::string prefix = "HDF5: cannot read dataset 'w' of '" + path + "': ";
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
        // Some detail from the HDF5 layer has to follow the prefix.
        EXPECT_GT(std::string(e.what()).size(), prefix.size());
    }
    EXPECT_EQ(openHdf5Objects(), 0);
}

// Named for the ThreadSanitizer run of the concurrency suites.
// A damaged header whose shape needs more bytes than the file stores fails before anything is
// allocated or read: contiguous data larger than the file, compact data shorter than the shape.
TEST_F(ParamLoader, ShapesBeyondTheStoredDataFailBeforeTheRead) {
    const hsize_t stored = 0x1234;  // a length no other header field has
    const struct {
        const char* name;
        H5D_layout_t layout;
        hsize_t claimed;
    } cases[] = {{"contiguous", H5D_CONTIGUOUS, hsize_t(1) << 40}, {"compact", H5D_COMPACT, stored + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".h5";
        const std::string path = file(name);
        {
            hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
            hid_t space = H5Screate_simple(1, &stored, nullptr);
            hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
            H5Pset_layout(dcpl, c.layout);
            hid_t d = H5Dcreate2(f, "w", H5T_NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
            const Bytes data = pattern(stored, 3);
            ASSERT_GE(H5Dwrite(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
            H5Dclose(d);
            H5Pclose(dcpl);
            H5Sclose(space);
            H5Fclose(f);
        }
        // The dataspace message, first in the header, holds the extent as an 8-byte number.
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string extent(8, '\0'), larger(8, '\0');
        for (int i = 0; i < 8; ++i) {
            // Least significant byte first: 0x1234 becomes 34 12 followed by six zero bytes.
            extent[i] = char(stored >> (8 * i));
            larger[i] = char(c.claimed >> (8 * i));
        }
        const std::size_t at = bytes.find(extent);
        ASSERT_NE(at, std::string::npos);
        // The replacement has the same length, so the offsets in the rest of the file stay valid.
        bytes.replace(at, 8, larger);
        dir_.write(name, bytes);
        try {
            load(dir(), name, "w", "");
            ADD_FAILURE() << "no exception";
        } catch (const ostrelrt::OstrelRTException& e) {
            ADD_FAILURE() << e.what();
        } catch (const std::runtime_error& e) {
            const std::string expected = "HDF5: dataset 'w' of '" + path + "' stores " + std::to_string(stored) +
                                         " of the " + std::to_string(c.claimed) + " bytes of its shape";
            EXPECT_EQ(std::string(e.what()), expected);
        }
        try {
            // Calls the reader without the directory wrapper to show that the refusal is already
            // made there.
            ostrelrt::client::readParamDataset(path, "w");
            ADD_FAILURE() << "no exception from readParamDataset";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(" stores " + std::to_string(stored) + " of the "), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(openHdf5Objects(), 0);
    }
}

// A chunk index entry whose address or stored size does not fit: HDF5 would read past the
// chunk it holds (a chunk stored, or inflated, to fewer bytes than its shape) or beyond the
// file. Such a dataset is refused before the read, as a file that cannot be read.
TEST_F(ParamLoader, ChunksOutsideTheFileOrShorterThanTheirShapeAreRefused) {
    constexpr hsize_t kChunk = 16;
    // Encodes v in the given number of bytes, lowest first, as the chunk index stores its numbers.
    auto le = [](uint64_t v, int bytes) {
        std::string s(bytes, '\0');
        for (int i = 0; i < bytes; ++i) s[i] = char(v >> (8 * i));
        return s;
    };
    // A dataset of four chunks; chunk 0's address and its entry in the chunk index (stored size,
    // filter mask, offsets in the dataset and element dimensions, then the address).
    struct Written {
        std::string bytes;
        haddr_t address = 0;
        hsize_t stored = 0;
        std::size_t entryAt = std::string::npos;
    };
    auto write = [&](bool deflated) {
        const std::string path = file(deflated ? "deflated.h5" : "chunks.h5");
        hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        // 64 bytes in four chunks of 16.
        const hsize_t dims[1] = {4 * kChunk}, chunk[1] = {kChunk};
        hid_t space = H5Screate_simple(1, dims, nullptr);
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, chunk);
        if (deflated) H5Pset_deflate(dcpl, 6);
        hid_t d = H5Dcreate2(f, "w", H5T_NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        const Bytes data = pattern(4 * kChunk, 9);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this lambda returns a value. The caller asserts on entryAt instead.
        EXPECT_GE(H5Dwrite(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
        Written w;
        hsize_t offset[1];
        unsigned mask = 0;
        EXPECT_GE(H5Dget_chunk_info(d, space, 0, offset, &mask, &w.address, &w.stored), 0);
        H5Dclose(d);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(f);
        std::ifstream in(path, std::ios::binary);
        w.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Adds up to 32 bytes: stored size at offset 0, filter mask at 4, the two offsets at 8 and
        // 16, and the address at 24. The patches below depend on these positions.
        const std::string entry = le(w.stored, 4) + le(0, 4) + le(0, 8) + le(0, 8) + le(w.address, 8);
        w.entryAt = w.bytes.find(entry);
        EXPECT_NE(w.entryAt, std::string::npos);
        // A second match would leave it open which of the two is the real index entry.
        EXPECT_EQ(w.bytes.find(entry, w.entryAt + 1), std::string::npos);
        return w;
    };
    const Written plain = write(false), deflated = write(true);
    ASSERT_NE(plain.entryAt, std::string::npos);
    ASSERT_NE(deflated.entryAt, std::string::npos);

    // Chunk 0 of the deflated dataset replaced by a stream of fewer bytes than the chunk.
    auto inflatingTo = [&](std::size_t bytes) {
        std::string stream(64, '\0');
        const Bytes few = pattern(bytes, 4);
        // compress2 reads length as the room available and overwrites it with the bytes produced,
        // so the stream is cut to size afterwards.
        uLongf length = uLongf(stream.size());
        EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&stream[0]), &length, few.data(), few.size(), 9), Z_OK);
        stream.resize(length);
        // The new stream must fit in the space of the old chunk, or it would overwrite whatever
        // follows it.
        EXPECT_LE(stream.size(), deflated.stored);
        std::string file = deflated.bytes;
        file.replace(deflated.address, stream.size(), stream);
        // The index must state the new length. The stream then inflates without error, and the
        // only thing wrong is that it yields too few bytes.
        file.replace(deflated.entryAt, 4, le(stream.size(), 4));
        return file;
    };

    // The offset counts from the start of the index entry: 0 patches the stored size and 24 the
    // address.
    auto patched = [&](const Written& w, std::size_t at, const std::string& value) {
        std::string bytes = w.bytes;
        bytes.replace(w.entryAt + at, value.size(), value);
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"stored shorter than the chunk", patched(plain, 0, le(kChunk - 4, 4))},
        {"stored one byte shorter than the chunk", patched(plain, 0, le(kChunk - 1, 4))},
        {"stored beyond the file", patched(plain, 0, le(plain.bytes.size(), 4))},
        {"address beyond the file", patched(plain, 24, le(plain.bytes.size() + 64, 8))},
        {"inflates to fewer bytes than the chunk", inflatingTo(8)},
        {"inflates to one byte fewer than the chunk", inflatingTo(kChunk - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("damaged.h5", c.bytes);
        expectRuntimeError([&] { load(dir(), "damaged.h5", "w", ""); }, at(27),
                           "ERROR: unable to read file '" + dir() + "/damaged.h5'\n");
    }
    // Undamaged, both read whole.
    for (const char* name : {"chunks.h5", "deflated.h5"}) {
        SCOPED_TRACE(name);
        Buffer b = load(dir(), name, "w", "");
        EXPECT_EQ(bytesOf(b.get(), 4 * kChunk), pattern(4 * kChunk, 9));
    }
}

class ParamLoaderConcurrency : public ParamLoader {};

TEST_F(ParamLoaderConcurrency, ReadsOfDifferentDatasetsOverlap) {
    std::vector<std::thread> threads;
    // One counter per thread, so the threads share no counter and need no lock for it.
    std::vector<int> mismatches(4, 0);
    // Mixes plain and deflated datasets, so different read paths run at the same time.
    const std::vector<std::string> names = {"ten", "a/matrix", "deflated/big", "a/b/cube"};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                Buffer b = load(dir(), "params.h5", names[t], "");
                const Bytes& expected = data_[names[t]];
                if (bytesOf(b.get(), expected.size()) != expected) ++mismatches[t];
            }
        });
    }
    // The counters may be read only after the threads have been joined.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The HDF5 layer on its own: element facts and the error of a read that fails after opening.
TEST_F(ParamLoader, Hdf5LayerDescribesDatasets) {
    ostrelrt::hdf5::File f(file("params.h5"));
    auto cube = f.findDataset("a/b/cube");
    ASSERT_TRUE(cube);
    EXPECT_EQ(cube->elementSize(), 1u);
    EXPECT_EQ(cube->elementCount(), 30u);
    auto wide = f.findDataset("i32");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->elementSize(), 4u);
    // Two elements of 4 bytes. This layer reads wide elements without complaint; the limit to one
    // byte is the loader's own rule.
    EXPECT_EQ(wide->readAll().size(), 8u);
    // A group is not a dataset, so the lookup comes back empty instead of throwing.
    EXPECT_FALSE(f.findDataset("a/b"));
}

}  // namespace

namespace {

// Deflated chunked datasets are read chunk by chunk by the loader itself: each must read as
// libhdf5's own H5Dread reads it, whatever the chunk shape (edge chunks, chunks spanning whole
// rows or not), the filters around deflate and the chunks never written.
TEST_F(ParamLoader, DeflatedChunksReadAsLibhdf5ReadsThem) {
    struct Case {
        const char* name;
        std::vector<hsize_t> dims, chunk;
        bool shuffle;
        int fill;                      // -1: no fill value set
        H5D_fill_time_t fillTime;      // when the fill value is written
        std::vector<hsize_t> written;  // the extent of dimension 0 written (the rest left to fill)
    };
    // In the first case 1000 bytes make 15 full chunks of 64 and an edge chunk holding 40. Chunks
    // of 4 by 15 over 10 by 40 leave edges of 2 rows and 10 columns. In the sparse case with 100
    // bytes written, chunk 0 is full, chunk 1 holds 36 written bytes and then fill, and the later
    // chunks are not written at all.
    const std::vector<Case> cases = {
        {"1-D, an edge chunk", {1000}, {64}, false, -1, H5D_FILL_TIME_IFSET, {1000}},
        {"1-D, shuffled too", {1000}, {64}, true, -1, H5D_FILL_TIME_IFSET, {1000}},
        {"2-D, chunks of whole rows", {10, 40}, {3, 40}, false, -1, H5D_FILL_TIME_IFSET, {10}},
        {"2-D, chunks of part rows, edges in both", {10, 40}, {4, 15}, true, -1, H5D_FILL_TIME_IFSET, {10}},
        {"3-D, small chunks", {5, 6, 7}, {2, 3, 2}, false, -1, H5D_FILL_TIME_IFSET, {5}},
        {"3-D, one chunk", {2, 3, 4}, {2, 3, 4}, false, -1, H5D_FILL_TIME_IFSET, {2}},
        {"sparse, a fill value", {1000}, {64}, false, 0x5A, H5D_FILL_TIME_IFSET, {100}},
        {"sparse 2-D, a fill value", {10, 40}, {4, 15}, false, 0xC3, H5D_FILL_TIME_IFSET, {3}},
        {"sparse, the default fill", {1000}, {64}, false, -1, H5D_FILL_TIME_IFSET, {130}},
        {"sparse, fill values never written", {1000}, {64}, false, 0x5A, H5D_FILL_TIME_NEVER, {100}},
        {"nothing written", {300}, {64}, false, 7, H5D_FILL_TIME_IFSET, {0}},
    };
    const std::string path = file("deflated-shapes.h5");
    {
        hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        uint32_t seed = 40;
        for (const Case& c : cases) {
            hid_t space = H5Screate_simple(int(c.dims.size()), c.dims.data(), nullptr);
            hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
            H5Pset_chunk(dcpl, int(c.chunk.size()), c.chunk.data());
            // Filters run in the order they are added, so shuffle comes before deflate on writing
            // and after inflate on reading.
            if (c.shuffle) H5Pset_shuffle(dcpl);
            H5Pset_deflate(dcpl, 6);
            // Without this call HDF5 uses its default fill value, which is zero.
            if (c.fill >= 0) {
                const uint8_t fill = uint8_t(c.fill);
                H5Pset_fill_value(dcpl, H5T_NATIVE_UINT8, &fill);
            }
            H5Pset_fill_time(dcpl, c.fillTime);
            hid_t d = H5Dcreate2(f, c.name, H5T_NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
            std::vector<hsize_t> start(c.dims.size(), 0), count = c.dims;
            // Only dimension 0 is shortened; the other dimensions are written in full. For {10,
            // 40} with 3 rows written, 120 bytes go in.
            count[0] = c.written[0];
            // With nothing to write the call is skipped, so reading has to produce the whole
            // dataset from the fill value.
            if (count[0] > 0) {
                const Bytes data = pattern(elements(count), seed++);
                // The memory space matches the selection in size, so the data can be packed
                // without gaps for the rows left out.
                hid_t memory = H5Screate_simple(int(count.size()), count.data(), nullptr);
                H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
                EXPECT_GE(H5Dwrite(d, H5T_NATIVE_UINT8, memory, space, H5P_DEFAULT, data.data()), 0);
                H5Sclose(memory);
            }
            H5Dclose(d);
            H5Pclose(dcpl);
            H5Sclose(space);
        }
        H5Fclose(f);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = elements(c.dims);
        Bytes expected(n, 0);  // libhdf5 leaves never-filled memory as it was: zeroed here
        {
            hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
            hid_t d = H5Dopen2(f, c.name, H5P_DEFAULT);
            // libhdf5's result is the reference, not the written pattern, because the sparse cases
            // also contain fill bytes.
            EXPECT_GE(H5Dread(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, expected.data()), 0);
            H5Dclose(d);
            H5Fclose(f);
        }
        Buffer plain = load(dir(), "deflated-shapes.h5", c.name, "");
        EXPECT_EQ(bytesOf(plain.get(), n), expected);
        // Widening must work on the assembled dataset, fill bytes included, and not on the written
        // part alone.
        Buffer wide = load(dir(), "deflated-shapes.h5", c.name, "bf16tof32");
        EXPECT_EQ(bytesOf(wide.get(), 2 * n), widenReference(expected));
        EXPECT_EQ(openHdf5Objects(), 0);
    }
}

}  // namespace
