/*
 * Checks the handle semantics shared by the library's types: a default-constructed handle is empty
 * and refuses work, copies refer to one object, and the object is released with its last handle.
 * Emptiness is tested from a table of calls with their exact messages. Sharing and lifetime are
 * tested by writing through one handle and reading through another, and by comparing the
 * emulator's counters and release events around nested scopes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "accelerator_fixture.h"

namespace vexa_test {
namespace {

using HandleTest = Accelerator;

TEST_F(HandleTest, EveryOperationOnAnEmptyHandleThrows) {
    // A valid byte for the calls that take a pointer, so that the empty handle is the only thing
    // wrong with them.
    char byte = 0;
    // Each row pairs the full expected message with a call that must raise it. The calls are
    // wrapped in lambdas because the throwing ones must run inside the try block below, not while
    // the table is built. The first rows call methods on empty handles; the later ones pass an
    // empty handle to an otherwise valid call.
    const struct {
        const char* text;
        std::function<void()> call;
    } cases[] = {
        {"vexa::device::register_vexbin: empty handle", [&] { vexa::device().register_vexbin(container); }},
        {"vexa::vexbin::get_uuid: empty handle", [] { vexa::vexbin().get_uuid(); }},
        {"vexa::kernel::group_id: empty handle", [] { vexa::kernel().group_id(1); }},
        {"vexa::kernel::group_id: empty handle", [] { vexa::ext::kernel().group_id(1); }},
        {"vexa::bo::write: empty handle", [&] { vexa::bo().write(&byte, 1, 0); }},
        {"vexa::bo::read: empty handle", [&] { vexa::bo().read(&byte, 1, 0); }},
        {"vexa::bo::sync: empty handle", [] { vexa::bo().sync(VEX_BO_SYNC_BO_TO_DEVICE, 0, 0); }},
        {"vexa::bo::size: empty handle", [] { vexa::bo().size(); }},
        {"vexa::bo::address: empty handle", [] { vexa::bo().address(); }},
        {"vexa::bo::map: empty handle", [] { vexa::bo().map(); }},
        {"vexa::bo::size: empty handle", [] { vexa::ext::bo().size(); }},
        {"vexa::run::set_arg_at_index: empty handle", [&] { vexa::run().set_arg_at_index(0, &byte, 1); }},
        {"vexa::run::set_arg_at_index: empty handle", [] { vexa::run().set_arg_at_index(0, vexa::bo()); }},
        {"vexa::runlist::add: empty handle", [&] { vexa::runlist().add(vexa::run(kernel)); }},
        {"vexa::runlist::execute: empty handle", [] { vexa::runlist().execute(); }},
        {"vexa::runlist::wait: empty handle", [] { vexa::runlist().wait(std::chrono::milliseconds(0)); }},
        // Empty handles as arguments of constructions.
        {"vexa::device::register_vexbin: empty vexbin", [&] { device.register_vexbin(vexa::vexbin()); }},
        {"vexa::hw_context::hw_context: empty device",
         [&] { vexa::hw_context(vexa::device(), container.get_uuid(), {}); }},
        {"vexa::kernel::kernel: empty hw_context", [] { vexa::kernel(vexa::hw_context(), "KPX"); }},
        {"vexa::module::module: empty elf", [] { vexa::module{vexa::elf()}; }},
        {"vexa::ext::kernel::kernel: empty module", [&] { vexa::ext::kernel(context, vexa::module(), "KPX"); }},
        {"vexa::bo::bo: empty hw_context", [] { vexa::bo(vexa::hw_context(), 8, 0, 0); }},
        {"vexa::ext::bo::bo: empty device", [] { vexa::ext::bo(vexa::device(), 8); }},
        {"vexa::bo::sub_buffer: empty parent buffer", [] { vexa::bo(vexa::bo(), 0, 0); }},
        {"vexa::run::run: empty kernel", [] { vexa::run{vexa::kernel()}; }},
        {"vexa::runlist::runlist: empty hw_context", [] { vexa::runlist{vexa::hw_context()}; }},
        {"vexa::runlist::add: empty run", [&] { vexa::runlist(context).add(vexa::run()); }},
    };
    for (const auto& c : cases) {
        // Names the row in a failure report, as the loop shares its assertions between rows.
        SCOPED_TRACE(c.text);
        try {
            c.call();
            // Records the failure without leaving the test, so the remaining rows are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST_F(HandleTest, DefaultHandlesAreEmptyAndMadeOnesAreNot) {
    EXPECT_FALSE(vexa::device());
    EXPECT_FALSE(vexa::vexbin());
    EXPECT_FALSE(vexa::hw_context());
    EXPECT_FALSE(vexa::kernel());
    EXPECT_FALSE(vexa::bo());
    EXPECT_FALSE(vexa::run());
    EXPECT_FALSE(vexa::runlist());
    // Asking an empty context for its raw handle gives null and does not throw, unlike the
    // operations in the table above.
    EXPECT_EQ(vexa::hw_context().get_handle(), nullptr);
    EXPECT_TRUE(device);
    EXPECT_TRUE(context);
    EXPECT_NE(context.get_handle(), nullptr);
    EXPECT_TRUE(kernel);
    // Id 0 stands for an empty handle.
    EXPECT_EQ(vexa::emu::id(vexa::bo()), 0u);
}

TEST_F(HandleTest, CopiesShareTheObject) {
    vexa::ext::bo buffer(device, 16);
    vexa::bo copy = buffer;  // also slices an ext::bo into a bo, which stays the same buffer
    EXPECT_TRUE(copy == buffer);
    EXPECT_EQ(copy.address(), buffer.address());
    const std::string data = "shared";
    // Written through one handle and read through the other without a sync between them: both use
    // the same host copy. Offset 2 plus 6 bytes ends at 8, within the 16.
    copy.write(data.data(), data.size(), 2);
    std::string back(data.size(), '\0');
    buffer.read(back.data(), back.size(), 2);
    EXPECT_EQ(back, data);

    vexa::ext::bo other(device, 16);
    // Equality means the same object: a second buffer of equal size on the same device is
    // different.
    EXPECT_TRUE(other != buffer);
    vexa::run r(kernel);
    vexa::run sameRun = r;
    EXPECT_TRUE(sameRun == r);
    // Two runs made from one kernel are separate objects too.
    EXPECT_TRUE(vexa::run(kernel) != r);
    vexa::hw_context contextCopy = context;
    EXPECT_EQ(contextCopy.get_handle(), context.get_handle());
}

TEST_F(HandleTest, TheObjectLivesUntilItsLastHandleGoes) {
    const auto before = vexa::emu::live();
    uint64_t id = 0;
    {
        // Empty at first and declared outside the inner block, so it outlives the handle that
        // creates the buffer.
        vexa::bo keep;
        {
            vexa::ext::bo buffer(device, 100);
            id = vexa::emu::id(buffer);
            // From here two handles share the buffer. When the inner one ends, the count must
            // still be one above the snapshot and the size still readable.
            keep = buffer;
        }
        EXPECT_EQ(vexa::emu::live().buffers, before.buffers + 1);
        EXPECT_EQ(keep.size(), 100u);
    }
    // The last handle is gone: both the object and its 100 bytes are given back.
    EXPECT_EQ(vexa::emu::live().buffers, before.buffers);
    EXPECT_EQ(vexa::emu::live().device_memory, before.device_memory);
    auto released = vexa::emu::events("bo::release");
    ASSERT_FALSE(released.empty());
    // The newest release event must name this very buffer, which ties the counters to the right
    // object. The id was saved while a handle still existed.
    EXPECT_EQ(released.back().object, id);
}

}  // namespace
}  // namespace vexa_test
