/*
 * Checks getDeviceContext against the emulated runtime, whose event log shows which objects were
 * constructed and whose accessors show what they hold. A context is found again by the content of
 * its container, not by path, kernel name or QoS, and the first request fixes the latter two.
 * Tests clear the log just before the requests they count, because the counts cover everything
 * logged since then. Failed requests must leave neither a cached entry nor live runtime objects.
 */
#include "backend/device_context.h"

#include <gtest/gtest.h>
#include <vexa/emu.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "backend_fixture.h"

namespace {

namespace emu = vexa::emu;
using ostrel_test::BackendTest;
using ostrel_test::liveObjects;
using ostrelrt::DeviceContext;
using ostrelrt::getDeviceContext;

using DeviceContexts = BackendTest;

const std::map<std::string, uint32_t> kQos = {{"priority", 512}, {"latency", 2000}};

TEST_F(DeviceContexts, ContextHoldsTheContainersObjects) {
    emu::clear_events();
    const std::string path = uniqueContainer();
    DeviceContext* context = getDeviceContext(path, "KPX", kQos);
    ASSERT_NE(context, nullptr);
    // The expected uuid comes from loading the container separately, so it does not depend on what
    // the context stored.
    const vexa::uuid uuid = vexa::vexbin(path).get_uuid();
    EXPECT_EQ(context->vexbin.get_uuid(), uuid);
    EXPECT_EQ(context->qos, kQos);
    EXPECT_EQ(emu::qos(context->hwContext), kQos);
    EXPECT_EQ(emu::context_uuid(context->hwContext), uuid);
    EXPECT_EQ(emu::registered_uuids(context->device), std::vector<vexa::uuid>{uuid});
    const std::vector<emu::event> kernels = emu::events("kernel::kernel");
    ASSERT_EQ(kernels.size(), 1u);
    EXPECT_EQ(kernels[0].text, "KPX");
    EXPECT_EQ(kernels[0].object, emu::id(context->kernel));
    // The kernel has to be created on this context's own hardware context, which the event records
    // as its target.
    EXPECT_EQ(kernels[0].target, emu::id(context->hwContext));
    EXPECT_EQ(emu::events("device::device").at(0).index, 0);
}

// Byte-identical containers share one context, whatever the later callers' kernel name and
// QoS; the device is opened and the container registered once.
TEST_F(DeviceContexts, IdenticalContainersShareOneContext) {
    const std::string first = uniqueContainer();
    const std::string copy = (dir_.path() / "elsewhere" / "copy.vexbin").string();
    std::filesystem::create_directories(dir_.path() / "elsewhere");
    std::filesystem::copy_file(first, copy);
    emu::clear_events();

    DeviceContext* context = getDeviceContext(first, "KPX", kQos);
    EXPECT_EQ(getDeviceContext(first, "KPX", kQos), context);
    // Path, kernel name and QoS all differ here; the priority of 384 must not replace the 512 the
    // context was built with.
    EXPECT_EQ(getDeviceContext(copy, "OTHER", {{"priority", 384}}), context);

    EXPECT_EQ(emu::events("device::device").size(), 1u);
    EXPECT_EQ(emu::events("device::register_vexbin").size(), 1u);
    EXPECT_EQ(emu::events("hw_context::hw_context").size(), 1u);
    EXPECT_EQ(emu::events("kernel::kernel").size(), 1u);
    EXPECT_EQ(emu::qos(context->hwContext), kQos);
    EXPECT_EQ(context->qos, kQos);
}

TEST_F(DeviceContexts, DifferentContainersGetTheirOwnContexts) {
    DeviceContext* a = getDeviceContext(uniqueContainer("a"), "KPX", kQos);
    DeviceContext* b = getDeviceContext(uniqueContainer("b"), "KPX", {{"priority", 256}});
    ASSERT_NE(a, b);
    EXPECT_NE(a->hwContext, b->hwContext);
    EXPECT_NE(emu::context_uuid(a->hwContext), emu::context_uuid(b->hwContext));
    EXPECT_EQ(emu::qos(b->hwContext), (std::map<std::string, uint32_t>{{"priority", 256}}));
    // Asking for "a" again after "b" was built must find the first context, so a newer entry does
    // not displace an older one.
    EXPECT_EQ(getDeviceContext(uniqueContainer("a"), "KPX", kQos), a);
}

TEST_F(DeviceContexts, UnloadableContainerThrowsTheRuntimesErrorAndCachesNothing) {
    const std::string path = (dir_.path() / "late.vexbin").string();
    // The same path is tried while absent, then empty, then filled. A remembered failure would
    // make the last request fail too.
    EXPECT_THROW(getDeviceContext(path, "KPX", kQos), std::runtime_error);
    write("late.vexbin", "");  // an empty container is refused too
    EXPECT_THROW(getDeviceContext(path, "KPX", kQos), std::runtime_error);
    write("late.vexbin", "now a container");
    emu::clear_events();
    DeviceContext* context = getDeviceContext(path, "KPX", kQos);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(emu::events("device::device").size(), 1u);
}

// A constructor that fails at any step releases what it made and leaves no entry: the next
// request builds the context afresh.
TEST_F(DeviceContexts, FailedConstructionLeavesNoEntryAndNothingLive) {
    const std::string path = uniqueContainer();
    for (const char* op : {"device::register_vexbin", "hw_context::hw_context", "kernel::kernel"}) {
        SCOPED_TRACE(op);
        const std::string before = liveObjects();
        // An injected exception is used up by the call it breaks; otherwise the request after the
        // loop would fail as well. Since the path stays the same, an entry left by one round would
        // let the next return normally and reach FAIL().
        emu::inject_exception(op, std::string("injected ") + op);
        try {
            getDeviceContext(path, "KPX", kQos);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("injected ") + op);
        }
        EXPECT_EQ(liveObjects(), before);
    }
    emu::clear_events();
    DeviceContext* context = getDeviceContext(path, "KPX", kQos);
    // One newly opened device shows that the context was built from the start and not resumed from
    // a failed attempt.
    EXPECT_EQ(emu::events("device::device").size(), 1u);
    EXPECT_EQ(getDeviceContext(path, "KPX", kQos), context);
}

}  // namespace
