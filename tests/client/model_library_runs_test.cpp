/*
 * Drives a model instance against a fixture model library and checks what crosses between them:
 * the argument blobs sent, the shapes read back and the errors raised. The fixture class writes a
 * model directory, copies the library into it and then creates the model. Tests steer the library
 * through record(), which holds the blob getArgs answers with and the status modelNew returns, and
 * they read the received calls and bytes from the same record. Answers therefore have to be set
 * before the call under test.
 */
#include "client/model_library_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "client/model_arg_blob.h"
#include "client_test_util.h"
#include "common/temp_dir.h"
#include "common/throw.h"
#include "fixtures/model_dir.h"

namespace {

using namespace ostrel_test;
using ostrelrt::OstrelRTException;
using ostrelrt::client::BadArgsException;
using ostrelrt::client::BufferArg;
using ostrelrt::client::ModelArg;
using Shapes = std::vector<std::vector<uint64_t>>;

std::vector<uint8_t> blobOf(const std::vector<ModelArg>& in, const std::vector<ModelArg>& out) {
    std::vector<uint8_t> blob;
    ostrelrt::client::encodeModelArgBlob(blob, in, out);
    return blob;
}

// Gives each shape an invented address, 0x100 apart: three shapes get 0x1000, 0x1100 and 0x1200,
// because size() is read before the element is added. Nothing lives at these addresses, so they
// may be passed on and compared but not dereferenced.
std::vector<ModelArg> withShapes(const Shapes& shapes, uintptr_t firstAddress = 0x1000) {
    std::vector<ModelArg> args;
    for (const auto& s : shapes) args.push_back({reinterpret_cast<void*>(firstAddress + 0x100 * args.size()), s});
    return args;
}

void* address(uintptr_t a) { return reinterpret_cast<void*>(a); }

class ModelLibraryRuns : public ::testing::Test {
protected:
    // The partition info and the library copy must be in place before createModel is given the
    // directory. copy_ is kept because record() finds the library's state by that path.
    explicit ModelLibraryRuns(FixtureModelLibrary variant = FixtureModelLibrary::Full) : dir_(temp_.path()) {
        dir_.writePartitionInfo();
        copy_ = dir_.copyModelLibrary(variant);
        impl_ = createModel(dir_.options());
    }
    ostrel_fixture::ModelLibraryRecord& record() { return modelLibraryRecord(copy_); }
    // The model library's getArgs answers with these shapes.
    void modelShapes(const Shapes& in, const Shapes& out) { record().args = blobOf(withShapes(in), withShapes(out)); }

    // Declaration order matters: dir_ is built from temp_.path(), and destruction runs backwards,
    // so the model in impl_ is gone before its directory is.
    TempDir temp_;
    ModelDirBuilder dir_;
    std::filesystem::path copy_;
    Impl impl_;
};

TEST_F(ModelLibraryRuns, ShapesComeFromTheModelLibraryEachTime) {
    modelShapes({{1, 3, 224, 224}, {}}, {{1, 1000}});
    EXPECT_EQ(impl_->outputShapes(), (Shapes{{1, 1000}}));
    EXPECT_EQ(privateOf(impl_).inputShapes(), (Shapes{{1, 3, 224, 224}, {}}));
    // The same instance is asked again after the library's answer changed, so shapes cached from
    // the first query would fail here.
    modelShapes({{2}}, {});
    EXPECT_TRUE(impl_->outputShapes().empty());
    EXPECT_EQ(privateOf(impl_).inputShapes(), (Shapes{{2}}));
}

TEST_F(ModelLibraryRuns, ShapeBlobShorterThanItsCountsIsRefused) {
    std::vector<uint8_t> args = blobOf(withShapes({{1, 3}}), withShapes({{1}}));
    // The whole blob is 72 bytes, so dropping the last 8 leaves 64 and the decoder runs out
    // exactly at byte 64, while reading output 0.
    args.resize(args.size() - 8);  // getArgsSize now stops inside output 0
    record().args = args;
    EXPECT_TRUE(thrownIn(whatOf<OstrelRTException>([&] { impl_->outputShapes(); }), "model_arg_blob.cpp",
                         "ERROR: model argument blob of 64 bytes is too short for output 0 (at byte 64)"));
    record().args.clear();  // a size of 0
    EXPECT_TRUE(thrownIn(whatOf<OstrelRTException>([&] { impl_->outputShapes(); }), "model_arg_blob.cpp",
                         "ERROR: model argument blob of 0 bytes is too short for its input count (at byte 0)"));
}

TEST_F(ModelLibraryRuns, RunModelNewHandsTheModelIdAndTheTensors) {
    const std::vector<ModelArg> in = {{address(0x10), {1, 3}}, {address(0x20), {}}};
    const std::vector<ModelArg> out = {{address(0x30), {1, 10}}};
    testing::internal::CaptureStderr();
    impl_->runModelNew(in, out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(record().modelNewCalls, 1);
    EXPECT_EQ(record().modelNewId, privateOf(impl_).modelId());
    // Compares the encoded bytes whole, so counts, shapes, tensor addresses and their order all
    // have to match.
    EXPECT_EQ(record().modelNewBlobBytes, blobOf(in, out));
}

// The status alone selects the exception text; the shapes serve just the stderr line. That line is
// expected for status 1 when a compared input differs and for status 3. In the first case input 0
// is equal, so the report names input 1, with the model's 12 as expected and the caller's 10 as
// given. With no caller inputs, or when the inputs present on both sides agree, there is no
// difference to print. Statuses 7 and -1 give the prefix with no reason after it.
TEST_F(ModelLibraryRuns, RefusedRunsThrowBadArgsAfterTheirDiagnostic) {
    struct Case {
        const char* name;
        int status;
        Shapes caller;
        Shapes model;
        std::string stderrText;
        std::string message;
    };
    const Case cases[] = {
        {"input shape",
         1,
         {{1, 3, 224, 224}, {1, 10}},
         {{1, 3, 224, 224}, {1, 12}},
         "Shapes do not match for Input 1. Expected (1,12,), got (1,10,)\n",
         "Model argument error: Incompatible input shape"},
        {"rank differs",
         1,
         {{1, 3}},
         {{1, 3, 1}},
         "Shapes do not match for Input 0. Expected (1,3,1,), got (1,3,)\n",
         "Model argument error: Incompatible input shape"},
        {"rank 0 against a shape",
         1,
         {{}},
         {{2}},
         "Shapes do not match for Input 0. Expected (2,), got ()\n",
         "Model argument error: Incompatible input shape"},
        {"input shape, no inputs", 1, {}, {{1}}, "", "Model argument error: Incompatible input shape"},
        {"input shape, all compared equal", 1, {{1}}, {{1}, {2}}, "", "Model argument error: Incompatible input shape"},
        {"output shape", 2, {{1}}, {{2}}, "", "Model argument error: Incompatible output shape"},
        {"input count",
         3,
         {{1}, {2}},
         {{1}},
         "Number of Inputs do not match. Expected 1, got 2\n",
         "Model argument error: Wrong number of inputs"},
        {"output count", 4, {{1}}, {{1}}, "", "Model argument error: Wrong number of outputs"},
        {"unknown status", 7, {{1}}, {{2}}, "", "Model argument error: "},
        {"negative status", -1, {{1}}, {{2}}, "", "Model argument error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modelShapes(c.model, {{1}});
        record().modelNewStatus = c.status;
        testing::internal::CaptureStderr();
        // The caller passes no outputs although the model reports one; the library's verdict comes
        // from the preset status, not from a comparison made here.
        const std::string text = whatOf<BadArgsException>([&] { impl_->runModelNew(withShapes(c.caller), {}); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_EQ(text, c.message);
    }
}

// The diagnostic line is best effort: a shape query that fails leaves no line, or half of one,
// and the caller still gets the status.
TEST_F(ModelLibraryRuns, ARefusalStaysARefusalWhenTheShapeQueryFails) {
    std::vector<uint8_t> shortArgs = blobOf(withShapes({{1, 3}}), withShapes({{1}}));
    // Four bytes are too few to decode, so the shape query behind the diagnostic fails. Statuses 1
    // and 3 are the two that try to print shapes.
    shortArgs.resize(4);
    for (const int status : {1, 3}) {
        SCOPED_TRACE(status);
        record().args = shortArgs;
        record().modelNewStatus = status;
        testing::internal::CaptureStderr();
        const std::string text = whatOf<BadArgsException>([&] { impl_->runModelNew(withShapes({{1, 4}}), {}); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(text, status == 1 ? "Model argument error: Incompatible input shape"
                                    : "Model argument error: Wrong number of inputs");
    }
}

// These return the two statuses whose diagnostics need the model's shapes: 3 for the input count
// and 1 for an input shape.
int refusingModelNew(uint64_t, void*) { return 3; }
int refusingShapesModelNew(uint64_t, void*) { return 1; }

TEST(ModelNewEntry, WhateverTheShapeQueryThrowsTheStatusReachesTheCaller) {
    using ostrelrt::client::runModelNewEntry;
    using ostrelrt::client::ShapeList;
    // The explicit return type is needed: a lambda that only throws would deduce void and could
    // not be stored as a function returning ShapeList. The last query throws an int, so catching
    // std::exception would not be enough to protect the status.
    const std::vector<std::pair<const char*, std::function<ShapeList()>>> queries = {
        {"entries not bound",
         []() -> ShapeList { OSTREL_THROW(1, "the model library's getArgsSize entry is not bound"); }},
        {"no memory", []() -> ShapeList { throw std::bad_alloc(); }},
        {"not an exception", []() -> ShapeList { throw 7; }},
    };
    for (const auto& [name, query] : queries) {
        SCOPED_TRACE(name);
        for (auto* modelNew : {&refusingModelNew, &refusingShapesModelNew}) {
            testing::internal::CaptureStderr();
            EXPECT_THROW(runModelNewEntry(modelNew, 0, withShapes({{1, 4}}), {}, query), BadArgsException);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
    }
}

TEST_F(ModelLibraryRuns, RunBuffersTakesTheModelsShapesInIndexOrder) {
    modelShapes({{1, 3}, {2}, {4, 4}}, {{1, 10}, {5}});
    int a = 0, b = 0, c = 0, x = 0;
    // Only the addresses of these ints are used. The shapes describe more data than one int holds,
    // so the library must not read through them.
    const std::vector<BufferArg> inOrder = {{&a, "a", 0, 0, "float"}, {&b, "b", 1, 0, "float"}, {&c, "c", 2, 0, ""}};
    const std::vector<BufferArg> reversed(inOrder.rbegin(), inOrder.rend());
    // Output 0 is named by no record: the model library sees a null tensor of rank 0.
    const std::vector<BufferArg> outputs = {{&x, "x", 1, 0, "float"}};
    // Records are placed by their index field, not by their position, and take their shapes from
    // the model. Both orders must therefore encode to the same bytes, with x second among the
    // outputs and a null tensor filling output 0.
    const std::vector<uint8_t> expected = blobOf({{&a, {1, 3}}, {&b, {2}}, {&c, {4, 4}}}, {{nullptr, {}}, {&x, {5}}});
    for (const auto* records : {&inOrder, &reversed}) {
        impl_->runBuffers(*records, outputs);
        EXPECT_EQ(record().modelNewBlobBytes, expected);
    }
    EXPECT_EQ(record().modelNewCalls, 2);
}

// With two inputs the valid indices are 0 and 1, so 2 and -1 are both outside; the single output
// allows just 0. A repeated index is refused even when it is in range.
TEST_F(ModelLibraryRuns, RunBuffersRefusesIndicesOutsideTheModelOrNamedTwice) {
    modelShapes({{1}, {2}}, {{3}});
    int d = 0;
    struct Case {
        std::vector<BufferArg> in, out;
        std::string message;
    };
    const Case cases[] = {
        {{{&d, "", 2, 0, ""}}, {}, "ERROR: runBuffers input record index 2 is outside the model's 2 inputs"},
        {{{&d, "", -1, 0, ""}}, {}, "ERROR: runBuffers input record index -1 is outside the model's 2 inputs"},
        {{}, {{&d, "", 1, 0, ""}}, "ERROR: runBuffers output record index 1 is outside the model's 1 outputs"},
        {{{&d, "", 1, 0, ""}, {&d, "", 1, 0, ""}}, {}, "ERROR: runBuffers input record index 1 is given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(thrownIn(whatOf<OstrelRTException>([&] { impl_->runBuffers(c.in, c.out); }), "record_index.cpp",
                             c.message));
    }
    // The records are checked before the library is entered, so a refused call never reaches
    // modelNew.
    EXPECT_EQ(record().modelNewCalls, 0);
}

class ModelLibraryWithoutRunEntries : public ModelLibraryRuns {
protected:
    // The model is still created with this library variant: an entry that is not bound matters
    // first when an operation needs it.
    ModelLibraryWithoutRunEntries() : ModelLibraryRuns(FixtureModelLibrary::ModelEntryOnly) {}
};

// runBuffers names getArgsSize rather than modelNew because it asks for the model's shapes before
// it can build the run's arguments.
TEST_F(ModelLibraryWithoutRunEntries, OperationsThatNeedAnEntrySaySo) {
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"modelNew", [&] { impl_->runModelNew({}, {}); }},
        {"getArgsSize", [&] { impl_->outputShapes(); }},
        {"getArgsSize", [&] { impl_->runBuffers({}, {}); }},
    };
    for (const auto& [entry, call] : operations) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(
            thrownIn(whatOf<OstrelRTException>(call), "model_library_runs.cpp",
                     std::string("ERROR: the model library's ") + entry + " entry is not bound, cannot continue!"));
    }
}

}  // namespace
