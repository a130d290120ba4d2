/*
 * Checks the process-wide map from model id to live instance, first with fake addresses and then
 * with real models. modelRegistry(false) creates the map on demand, modelRegistry(true) frees it,
 * and existingModelRegistry looks without creating. A RegistryClaim puts an instance in place for
 * the length of a construction and undoes that unless it is kept; unregisterInstance removes an
 * instance when it ends. The map outlives a single test, so a test has to leave no registry behind
 * or the next one starts from the wrong state.
 */
#include "client/model_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client_test_util.h"
#include "common/temp_dir.h"
#include "fixtures/model_dir.h"

namespace {

using namespace ostrel_test;
using ostrelrt::client::existingModelRegistry;
using ostrelrt::client::findRegisteredInstance;
using ostrelrt::client::modelRegistry;
using ostrelrt::client::PrivateImpl;
using ostrelrt::client::registeredInstance;
using ostrelrt::client::RegistryClaim;
using ostrelrt::client::unregisterInstance;

// Registry entries only compare addresses; these are never dereferenced.
PrivateImpl* fake(int n) {
    // Distinct elements of one static array give distinct, stable addresses; n must stay within 0
    // to 3.
    static char slots[4];
    return reinterpret_cast<PrivateImpl*>(&slots[n]);
}

// Assumes that no registry exists at the start, which holds as long as the tests run before it in
// the same process have freed theirs.
TEST(ModelRegistry, CreatedOnFirstUseAndFreedOnDestroy) {
    EXPECT_EQ(existingModelRegistry(), nullptr);
    ostrelrt::client::ModelRegistry* registry = modelRegistry(false);
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(modelRegistry(false), registry);
    // Passing true frees the map and returns null, so the pointer held in registry dangles from
    // here on.
    EXPECT_EQ(modelRegistry(true), nullptr);
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

// An unknown id gives null from findRegisteredInstance and an exception from registeredInstance;
// neither may add an empty entry, as operator[] on a map would.
TEST(ModelRegistry, LookupsNeverInsert) {
    EXPECT_EQ(findRegisteredInstance(7), nullptr);
    EXPECT_TRUE(thrownIn(whatOf<ostrelrt::OstrelRTException>([] { registeredInstance(7); }), "model_registry.cpp",
                         "ERROR: no model instance is registered under model id 7"));
    // modelRegistry(false) creates a map if there is none, so this checks for entries and says
    // nothing about whether the lookups created the map.
    EXPECT_TRUE(modelRegistry(false)->empty());
    modelRegistry(true);
}

TEST(ModelRegistry, UnregisterErasesOnlyTheInstanceItself) {
    (*modelRegistry(false))[5] = fake(1);
    // The id matches but the instance does not, so the entry stays. This lets an older instance
    // end without removing a newer one that took over its id.
    unregisterInstance(5, fake(2));
    EXPECT_EQ(findRegisteredInstance(5), fake(1));
    unregisterInstance(5, fake(1));
    // Removing the last entry also frees the map, so no explicit modelRegistry(true) is needed
    // here.
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST(ModelRegistry, UnkeptClaimRestoresWhatItReplaced) {
    (*modelRegistry(false))[5] = fake(1);
    {
        // The claim takes effect in its constructor, so the new instance can already be found
        // under its id while it is still being built.
        RegistryClaim claim(5, fake(2));
        EXPECT_EQ(findRegisteredInstance(5), fake(2));
    }
    EXPECT_EQ(findRegisteredInstance(5), fake(1));
    // Restoring must reuse the entry for id 5; the size shows that nothing was added beside it.
    EXPECT_EQ(modelRegistry(false)->size(), 1u);
    modelRegistry(true);
}

TEST(ModelRegistry, UnkeptClaimWithoutPredecessorLeavesNoRegistry) {
    { RegistryClaim claim(9, fake(1)); }
    // There was nothing to put back, so the entry is erased, and the map goes with its last entry.
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST(ModelRegistry, KeptClaimStays) {
    {
        RegistryClaim claim(9, fake(1));
        // After keep() the end of the claim changes nothing, and removing the entry is left to
        // unregisterInstance.
        claim.keep();
    }
    EXPECT_EQ(findRegisteredInstance(9), fake(1));
    modelRegistry(true);
}

// Model instances on partition-info models without runners.
class RegistryOfInstances : public ::testing::Test {
protected:
    // A model directory whose instances get distinct ids (probe) or all id 0.
    Options model(const std::string& name, FixtureModelLibrary library, const char* runnerType = "qxesim") {
        // The builder may go out of scope: the files it wrote stay under temp_, so the returned
        // options remain usable for the length of the test. A separate name for each model gives
        // it its own directory and library copy.
        ModelDirBuilder dir(temp_.path(), name);
        PartitionInfoSpec spec;
        spec.runnerType = std::string(runnerType);
        dir.writePartitionInfo(spec);
        dir.copyModelLibrary(library);
        return dir.options();
    }
    // Dereferences without a check, so call it only where a registry is known to exist.
    const ostrelrt::client::ModelRegistry& registry() { return *existingModelRegistry(); }

    TempDir temp_;
};

TEST_F(RegistryOfInstances, OneInstanceLeavesNoRegistryBehind) {
    {
        Impl a = createModel(model("a", FixtureModelLibrary::Full));
        EXPECT_EQ(registry().size(), 1u);
        EXPECT_EQ(findRegisteredInstance(privateOf(a).modelId()), &privateOf(a));
    }
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(RegistryOfInstances, DestroyingOneOfTwoLeavesTheOther) {
    Impl a = createModel(model("a", FixtureModelLibrary::Full));
    Impl b = createModel(model("b", FixtureModelLibrary::Full));
    ASSERT_NE(privateOf(a).modelId(), privateOf(b).modelId());
    // Read the id while b is known to be alive; the lookup below then shows that ending a did not
    // touch b's entry.
    const uint64_t idB = privateOf(b).modelId();
    a.reset();
    // A fatal assertion, because registry() on the next line would dereference null.
    ASSERT_NE(existingModelRegistry(), nullptr);
    EXPECT_EQ(registry().size(), 1u);
    EXPECT_EQ(findRegisteredInstance(idB), &privateOf(b));
}

TEST_F(RegistryOfInstances, SameIdHoldsTheLastAndEndingTheOlderKeepsIt) {
    Impl a = createModel(model("a", FixtureModelLibrary::NoProbe));
    Impl b = createModel(model("b", FixtureModelLibrary::NoProbe));
    EXPECT_EQ(privateOf(a).modelId(), 0u);
    EXPECT_EQ(privateOf(b).modelId(), 0u);
    // b was created last and took over id 0, so a is alive but can no longer be found.
    EXPECT_EQ(findRegisteredInstance(0), &privateOf(b));
    // When a ends, the entry under its id points to b, so it must be left alone.
    a.reset();
    EXPECT_EQ(findRegisteredInstance(0), &privateOf(b));
    b.reset();
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(RegistryOfInstances, SameIdEndingTheNewerLeavesNothingFreedReachable) {
    Impl a = createModel(model("a", FixtureModelLibrary::NoProbe));
    Impl b = createModel(model("b", FixtureModelLibrary::NoProbe));
    // The newer instance owns the entry and removes it. Unlike a claim that was not kept, this
    // does not bring a back, so id 0 is now unknown although a is still alive.
    b.reset();
    EXPECT_EQ(findRegisteredInstance(0), nullptr);
    const std::string text = whatOf<ostrelrt::OstrelRTException>([] { ostrel_rt_executeRunnerNew(0, 0, nullptr); });
    EXPECT_NE(text.find("no model instance is registered under model id 0"), std::string::npos) << text;
    // a no longer has an entry, and its end has to cope with that.
    a.reset();
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(RegistryOfInstances, FailedConstructionRestoresTheEntryItReplaced) {
    Impl a = createModel(model("a", FixtureModelLibrary::NoProbe));
    // Registered under id 0 too, then fails in runner creation.
    const Options failing = model("b", FixtureModelLibrary::NoProbe, "hw");
    const std::string text = whatOf<ostrelrt::OstrelRTException>([&] { createModel(failing); });
    // rfind with position 0 can match only at the very start, so this is a prefix test; what
    // follows the prefix is left open.
    EXPECT_EQ(text.rfind(located("partition_runners.cpp", 1337) + "ERROR during OstrelHWRunner creation: ", 0), 0u)
        << text;
    EXPECT_EQ(registry().size(), 1u);
    // The failed construction had taken id 0 from a, so a has to be put back, or its callbacks
    // would no longer find it.
    EXPECT_EQ(findRegisteredInstance(0), &privateOf(a));
}

TEST_F(RegistryOfInstances, FailedConstructionAloneLeavesNoRegistry) {
    const Options failing = model("b", FixtureModelLibrary::Full, "hw");
    EXPECT_THROW(createModel(failing), ostrelrt::OstrelRTException);
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

// The metadata is unreadable JSON, so construction stops before an id is registered and there is
// nothing to undo.
TEST_F(RegistryOfInstances, FailedDiscoveryRegistersNothing) {
    ModelDirBuilder dir(temp_.path(), "broken");
    dir.write("partition-info.json", "{");
    EXPECT_THROW(createModel(dir.options()), ostrelrt::OstrelRTException);
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(RegistryOfInstances, CallbacksFindTheirInstanceAndRefuseUnknownIds) {
    Impl a = createModel(model("a", FixtureModelLibrary::Full));
    const uint64_t id = privateOf(a).modelId();
    // Found: the instance refuses the null blob that the library's partition-0 size (100) says
    // holds 100 bytes.
    EXPECT_NE(whatOf<ostrelrt::OstrelRTException>([&] {
                  ostrel_rt_executeRunnerNew(id, 0, nullptr);
              }).find("ERROR: model argument blob is null but said to hold 100 bytes"),
              std::string::npos);
    EXPECT_NE(whatOf<ostrelrt::OstrelRTException>([&] {
                  // The relative file name is resolved against the model directory of the instance
                  // found by id, so the path in the message shows which instance answered.
                  ostrel_rt_paramLoader(id, "p.h5", "d", "");
              }).find("ERROR: unable to read file '" + privateOf(a).options().modelDir + "/p.h5'"),
              std::string::npos);

    // One instance is registered, so the next number cannot belong to another.
    const uint64_t unknown = id + 1;
    const std::string expected = "no model instance is registered under model id " + std::to_string(unknown);
    EXPECT_NE(
        whatOf<ostrelrt::OstrelRTException>([&] { ostrel_rt_executeRunnerNew(unknown, 0, nullptr); }).find(expected),
        std::string::npos);
    EXPECT_NE(whatOf<ostrelrt::OstrelRTException>([&] {
                  // The null names do not matter, because the id is looked up and refused first.
                  ostrel_rt_paramLoader(unknown, nullptr, nullptr, nullptr);
              }).find(expected),
              std::string::npos);

    // executeRunner runs nothing and reports nothing, for any id.
    ostrel_rt_executeRunner(id);
    ostrel_rt_executeRunner(unknown);
    // Neither the failing callbacks nor the unknown id may add or remove entries.
    EXPECT_EQ(registry().size(), 1u);
    EXPECT_EQ(findRegisteredInstance(id), &privateOf(a));
}

// Claims on one id nest (every library without the probe symbol gives id 0): B replaces A, C
// replaces B and is kept, and B's construction fails afterwards. Ending B's claim must leave C,
// not put back A, which B's claim replaced but C's has since replaced in turn.
TEST(ModelRegistry, AnUnkeptClaimEndingAfterANewerKeptOneLeavesTheNewer) {
    (*modelRegistry(false))[0] = fake(1);  // A
    {
        RegistryClaim b(0, fake(2));
        {
            RegistryClaim c(0, fake(3));
            c.keep();
        }
        // c was kept, so its end leaves the entry as it is.
        EXPECT_EQ(findRegisteredInstance(0), fake(3));
    }
    EXPECT_EQ(findRegisteredInstance(0), fake(3));
    EXPECT_EQ(modelRegistry(false)->size(), 1u);
    modelRegistry(true);
}

}  // namespace
