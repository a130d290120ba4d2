/*
 * Checks which function pointers an instance takes from its model library, what happens when the
 * library or a symbol is not there, and how the model id arises. The fixture's tests write
 * partition info and, where the case needs one, a library into a fresh directory. createModel then
 * reads them, so everything must be in place before that call. Results are read through privateOf
 * or from the text of the exception.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "client/model_id.h"
#include "client_test_util.h"
#include "common/temp_dir.h"
#include "fixtures/model_dir.h"

namespace {

using namespace ostrel_test;
using ostrelrt::client::LoaderException;

class ModelBinding : public ::testing::Test {
protected:
    ModelBinding() : dir_(temp_.path()) {}
    std::string libraryPath() const { return (dir_.dir() / "libostrel_usermodel.dll").string(); }

    TempDir temp_;
    ModelDirBuilder dir_;
};

TEST_F(ModelBinding, EveryEntryOfTheModelLibrary) {
    PartitionInfoSpec spec;
    spec.numQxePartitions = 3;
    dir_.writePartitionInfo(spec);
    // The expected addresses are looked up in this very copy, since those of another copy of the
    // library would differ.
    const auto copy = dir_.copyModelLibrary(FixtureModelLibrary::Full);
    Impl impl = createModel(dir_.options());
    const auto& p = privateOf(impl);
    EXPECT_EQ(reinterpret_cast<void*>(p.modelFn()), loadedSymbol(copy, "ostrel_tiny_model"));
    EXPECT_EQ(reinterpret_cast<void*>(p.modelNewFn()), loadedSymbol(copy, "ostrel_tiny_modelNew"));
    EXPECT_EQ(reinterpret_cast<void*>(p.getArgsSizeFn()), loadedSymbol(copy, "ostrel_tiny_getArgsSize"));
    EXPECT_EQ(reinterpret_cast<void*>(p.getArgsFn()), loadedSymbol(copy, "ostrel_tiny_getArgs"));
    // The library has partition entries 0 and 2 only.
    ASSERT_EQ(p.partGetArgsSizeFns().size(), 3u);
    ASSERT_NE(p.partGetArgsSizeFns()[0], nullptr);
    EXPECT_EQ(p.partGetArgsSizeFns()[0](), 100u);
    // Entries keep their partition's index: the gap at 1 stays a null slot and does not shift
    // entry 2, whose result is 100 + 2.
    EXPECT_EQ(p.partGetArgsSizeFns()[1], nullptr);
    ASSERT_NE(p.partGetArgsSizeFns()[2], nullptr);
    EXPECT_EQ(p.partGetArgsSizeFns()[2](), 102u);
}

TEST_F(ModelBinding, OptionalEntriesMayBeAbsent) {
    dir_.writePartitionInfo();
    const auto copy = dir_.copyModelLibrary(FixtureModelLibrary::ModelEntryOnly);
    Impl impl = createModel(dir_.options());
    const auto& p = privateOf(impl);
    EXPECT_EQ(reinterpret_cast<void*>(p.modelFn()), loadedSymbol(copy, "ostrel_tiny_model"));
    EXPECT_EQ(p.modelNewFn(), nullptr);
    EXPECT_EQ(p.getArgsSizeFn(), nullptr);
    EXPECT_EQ(p.getArgsFn(), nullptr);
    // A missing symbol still takes its slot, so the list has the length of the partition count,
    // here 1 by default.
    ASSERT_EQ(p.partGetArgsSizeFns().size(), 1u);
    EXPECT_EQ(p.partGetArgsSizeFns()[0], nullptr);
}

TEST_F(ModelBinding, NoPartitionEntriesForCountsBelowOne) {
    // Copied once before the loop: only the partition info changes per round, and a library that
    // is loaded must not be overwritten.
    dir_.copyModelLibrary();
    for (int count : {0, -4}) {
        SCOPED_TRACE(count);
        PartitionInfoSpec spec;
        spec.numQxePartitions = count;
        dir_.writePartitionInfo(spec);
        Impl impl = createModel(dir_.options());
        EXPECT_TRUE(privateOf(impl).partGetArgsSizeFns().empty());
        EXPECT_NE(privateOf(impl).modelFn(), nullptr);
    }
}

// A declared count far beyond the partitions present fails at the first missing partition,
// before the model library is asked for its entry: no entry per declared partition.
TEST_F(ModelBinding, AMissingPartitionEndsTheBindingThere) {
    PartitionInfoSpec spec;
    spec.numQxePartitions = std::numeric_limits<int32_t>::max();
    spec.partitionMetadata = false;
    dir_.writePartitionInfo(spec);
    // Partition 0 is made by hand with an empty description, so partition 1 is the first one
    // missing and the one named in the error.
    std::filesystem::create_directories(dir_.dir() / "0");
    std::ofstream(dir_.dir() / "0" / "ostrelrt-hsi.json") << "{}";
    dir_.copyModelLibrary(FixtureModelLibrary::Full);
    const std::string missing = (dir_.dir() / "1" / "ostrelrt-hsi.json").string();
    EXPECT_EQ(whatOf<std::invalid_argument>([&] { createModel(dir_.options()); }),
              "ostrelrt-hsi JSON path " + missing + " not valid!");
}

TEST_F(ModelBinding, MissingModelEntryIsALoaderError) {
    dir_.writePartitionInfo();
    const auto copy = dir_.copyModelLibrary(FixtureModelLibrary::NoModelEntry);
    const std::string text = whatOf<LoaderException>([&] { createModel(dir_.options()); });
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so this reaches
    // the copy that createModel loaded and shows it is still there after the failure.
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // Clears any older error, so the text read after dlsym belongs to that lookup. Repeating the
    // lookup in the same library gives the system text that the exception should contain.
    dlerror();
    EXPECT_EQ(dlsym(handle, "ostrel_tiny_model"), nullptr);
    const std::string system = dlerror();
    EXPECT_EQ(text, "ERROR: Cannot load symbol 'ostrel_tiny_model': " + system + ".  Please recompile the model.\n");
}

TEST_F(ModelBinding, ModelNameThatTheLibraryDoesNotServeIsALoaderError) {
    PartitionInfoSpec spec;
    spec.modelname = std::string("other");
    dir_.writePartitionInfo(spec);
    dir_.copyModelLibrary();
    const std::string text = whatOf<LoaderException>([&] { createModel(dir_.options()); });
    // rfind with position 0 tests for a prefix; the system's own text after it is not compared.
    EXPECT_EQ(text.rfind("ERROR: Cannot load symbol 'ostrel_other_model': ", 0), 0u) << text;
}

TEST_F(ModelBinding, MissingLibraryIsALoaderErrorWithTheSystemText) {
    dir_.writePartitionInfo();
    const std::string text = whatOf<LoaderException>([&] { createModel(dir_.options()); });
    // Repeats the failing open so that dlerror below returns the same system text; nothing else
    // that uses the loader may come between the two.
    EXPECT_EQ(dlopen(libraryPath().c_str(), RTLD_NOW), nullptr);
    EXPECT_EQ(text, "ERROR: Cannot open library " + libraryPath() + ": " + dlerror() + ".\n");
}

TEST_F(ModelBinding, UnloadableLibraryIsALoaderError) {
    dir_.writePartitionInfo();
    dir_.write("libostrel_usermodel.dll", "not a shared object");
    const std::string text = whatOf<LoaderException>([&] { createModel(dir_.options()); });
    EXPECT_EQ(text.rfind("ERROR: Cannot open library " + libraryPath() + ": ", 0), 0u) << text;
}

TEST_F(ModelBinding, NoFailsafeOrZcompilerBindsNothing) {
    struct Row {
        const char* name;
        bool option;
        const char* compiler;
    };
    for (const Row& row : {Row{"no_failsafe", true, nullptr}, Row{"zcompiler", false, "zcompiler"}}) {
        SCOPED_TRACE(row.name);
        PartitionInfoSpec spec;
        spec.numQxePartitions = 3;
        if (row.compiler) spec.compiler = std::string(row.compiler);
        dir_.writePartitionInfo(spec);
        Options options = dir_.options();
        // In the second row the option is present but false, so the compiler name alone has to
        // switch binding off.
        options.optionMap["no_failsafe"] = row.option;
        // No model library at all: nothing is bound and the probe finds nothing.
        Impl impl = createModel(options);
        const auto& p = privateOf(impl);
        EXPECT_TRUE(p.noFailsafe());
        EXPECT_EQ(p.modelFn(), nullptr);
        EXPECT_TRUE(p.partGetArgsSizeFns().empty());
        EXPECT_EQ(p.modelId(), 0u);
    }
}

TEST_F(ModelBinding, OtherCompilersAndNonStringCompilersBind) {
    dir_.copyModelLibrary();
    // The comparison is exact and case-sensitive, and a compiler that is no string counts as some
    // other compiler without an error.
    for (const Json& compiler : {Json("gcc"), Json(7), Json("ZCOMPILER")}) {
        SCOPED_TRACE(compiler.dump());
        PartitionInfoSpec spec;
        spec.extra = Json{{"compiler", compiler}};
        dir_.writePartitionInfo(spec);
        Impl impl = createModel(dir_.options());
        EXPECT_FALSE(privateOf(impl).noFailsafe());
        EXPECT_NE(privateOf(impl).modelFn(), nullptr);
    }
}

TEST_F(ModelBinding, NoFailsafeStillProbesForTheModelId) {
    dir_.writePartitionInfo();
    dir_.copyModelLibrary();
    Options options = dir_.options();
    options.optionMap["no_failsafe"] = true;
    Impl impl = createModel(options);
    EXPECT_EQ(privateOf(impl).modelFn(), nullptr);
    EXPECT_NE(privateOf(impl).modelId(), 0u);
}

TEST_F(ModelBinding, NoFailsafeOfAnotherTypeIsABadAnyCast) {
    dir_.writePartitionInfo();
    dir_.copyModelLibrary();
    Options options = dir_.options();
    // std::any_cast to bool does not convert from int, so 1 is refused where true would be
    // accepted.
    options.optionMap["no_failsafe"] = 1;
    EXPECT_THROW(createModel(options), std::bad_any_cast);
}

TEST(ModelIdHash, Fnv1aOverTheDecimalTicks) {
    EXPECT_EQ(ostrelrt::client::fnv1a64(""), 14695981039346656037ull);
    EXPECT_EQ(ostrelrt::client::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(ostrelrt::client::fnv1a64("foobar"), 0x85944171f73967e8ull);
    // Ticks are hashed as decimal text with their sign, not as the bytes of the integer.
    EXPECT_EQ(ostrelrt::client::modelIdForTicks(-42), ostrelrt::client::fnv1a64("-42"));
    EXPECT_EQ(ostrelrt::client::modelIdForTicks(17000000000000000), ostrelrt::client::fnv1a64("17000000000000000"));
}

TEST_F(ModelBinding, ModelIdHashesTheConstructionTimeWhenTheProbeIsThere) {
    dir_.writePartitionInfo();
    dir_.copyModelLibrary(FixtureModelLibrary::Full);
    // The exact construction time is not known here, so it is bracketed by two clock readings and
    // the ticks between them are hashed until one gives the id. The readings should enclose
    // createModel closely, as the loop grows with the gap.
    const int64_t before = ostrelrt::client::systemTimeTicks();
    Impl impl = createModel(dir_.options());
    const int64_t after = ostrelrt::client::systemTimeTicks();
    const uint64_t id = privateOf(impl).modelId();
    bool matched = false;
    for (int64_t t = before; t <= after && !matched; ++t) matched = ostrelrt::client::modelIdForTicks(t) == id;
    EXPECT_TRUE(matched) << "id " << id << " is no tick of [" << before << ", " << after << "]";
}

TEST_F(ModelBinding, ModelIdIsZeroWithoutTheProbe) {
    dir_.writePartitionInfo();
    dir_.copyModelLibrary(FixtureModelLibrary::NoProbe);
    Impl impl = createModel(dir_.options());
    // Zero stands for no id; the probe's absence does not keep the model entry from being bound.
    EXPECT_EQ(privateOf(impl).modelId(), 0u);
    EXPECT_NE(privateOf(impl).modelFn(), nullptr);
}

}  // namespace
