/*
 * Checks the rules of the runtime's buffers: size, address, range checks, aliasing, device memory
 * accounting and lazy zero-filling. A buffer has a host copy and a device copy. Reads, writes and
 * mappings work on the host copy, and only a sync carries bytes across, so the tests look at both
 * sides through the emulator's own helpers. Sub-buffers share their root's bytes. The memory tests
 * measure relative to what the fixture already uses, because its constructor has run before each
 * test body.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "accelerator_fixture.h"
#include "common/resident_memory.h"

namespace vexa_test {
namespace {

using BufferTest = Accelerator;
using vexa::emu::device_bytes;
using vexa::emu::host_bytes;

TEST_F(BufferTest, SizesAreExactAndZeroIsAllowed) {
    // 4095, 4096 and 4097 straddle the 4096-byte alignment of root addresses, so a size rounded up
    // to it would show here.
    for (std::size_t size : {0u, 1u, 3u, 4095u, 4096u, 4097u}) {
        SCOPED_TRACE(size);
        vexa::ext::bo buffer(device, size);
        EXPECT_EQ(buffer.size(), size);
        EXPECT_EQ(host_bytes(buffer), std::vector<uint8_t>(size, 0));
        EXPECT_EQ(device_bytes(buffer), std::vector<uint8_t>(size, 0));
        buffer.write(nullptr, 0, size);  // an empty range at the end is inside
        buffer.sync(VEX_BO_SYNC_BO_TO_DEVICE, 0, size);
    }
}

TEST_F(BufferTest, RootAddressesAreUniqueAlignedAndNeverReused) {
    std::set<uint64_t> seen;
    // Starting at 0 also demands that the first address is not zero.
    uint64_t last = 0;
    // Even rounds make a context buffer of i bytes, odd ones a device buffer of i * 1000 bytes.
    // Round 0 therefore asks for zero bytes, and even that buffer must take an address of its own
    // for round 1 to lie above it.
    for (int i = 0; i < 20; ++i) {
        // Each buffer goes at once, so a runtime that reused addresses would hand them out again.
        uint64_t address = (i % 2 ? vexa::bo(vexa::ext::bo(device, i * 1000)) : vexa::bo(context, i, 0, 0)).address();
        EXPECT_EQ(address % 4096, 0u);
        EXPECT_TRUE(seen.insert(address).second) << std::hex << address;
        EXPECT_GT(address, last);
        last = address;
    }
    // Two live buffers are apart by more than the first's size.
    vexa::ext::bo a(device, 5000);
    vexa::ext::bo b(device, 10);
    // Strictly greater, so the address one past the first buffer's last byte, which an empty
    // sub-buffer at its end has, is not also the start of the second.
    EXPECT_GT(b.address(), a.address() + 5000);
}

TEST_F(BufferTest, SubBuffersAliasTheirParent) {
    vexa::ext::bo parent(device, 64);
    vexa::bo sub(parent, 16, 8);
    // The offset counts from the direct parent: 4 within sub, which starts at 8, is byte 12 of the
    // root.
    vexa::bo subOfSub(sub, 4, 4);
    EXPECT_EQ(sub.address(), parent.address() + 8);
    EXPECT_EQ(subOfSub.address(), parent.address() + 12);
    EXPECT_EQ(sub.size(), 16u);

    // One write through the innermost buffer must show at byte 12 of the root and at byte 4 of
    // sub, since 8 + 4 = 12.
    subOfSub.write("abcd", 4, 0);
    char seen[4];
    parent.read(seen, 4, 12);
    EXPECT_EQ(std::string(seen, 4), "abcd");
    sub.read(seen, 4, 4);
    EXPECT_EQ(std::string(seen, 4), "abcd");
    EXPECT_EQ(static_cast<char*>(parent.map()) + 12, subOfSub.map<char*>());

    // Syncing the sub-buffer moves only its range of the parent.
    parent.write("XY", 2, 0);
    sub.sync(VEX_BO_SYNC_BO_TO_DEVICE, 16, 0);
    std::vector<uint8_t> dev = device_bytes(parent);
    // The sync covered root bytes 8 to 23. Byte 0 lies before them, so the device copy keeps its
    // zero although the host copy now holds "X".
    EXPECT_EQ(dev[0], 0);
    EXPECT_EQ(std::string(dev.begin() + 12, dev.begin() + 16), "abcd");

    auto info = vexa::emu::info(subOfSub);
    EXPECT_EQ(info.kind, "sub");
    // The record names the root, not the direct parent, and its offset counts from that root.
    EXPECT_EQ(info.root_id, vexa::emu::id(parent));
    EXPECT_EQ(info.offset, 12u);
}

TEST_F(BufferTest, ASubBufferKeepsItsParentAlive) {
    vexa::bo sub;
    uint64_t parentAddress = 0;
    {
        vexa::ext::bo parent(device, 32);
        parentAddress = parent.address();
        sub = vexa::bo(parent, 8, 24);
    }
    sub.write("12345678", 8, 0);
    EXPECT_EQ(sub.address(), parentAddress + 24);
    // The sub-buffer starts 24 bytes further on, so what is found at this address is the parent
    // itself, whose own handle went out of scope above.
    EXPECT_TRUE(vexa::emu::buffer_at(parentAddress));
}

TEST_F(BufferTest, EveryRangeIsCheckedAgainstTheBuffer) {
    vexa::ext::bo parent(device, 64);
    vexa::bo sub(parent, 16, 32);
    std::vector<char> scratch(128);
    // The largest size makes offset plus size wrap: huge + 1 is 0, which a plain "offset + size <=
    // 64" would accept. The rows that use it need a check that cannot overflow.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // A sub-buffer is held to its own size, not its parent's: 17 bytes from the start of sub would
    // end at root byte 49, well inside the 64, and must still be refused.
    const struct {
        const char* text;
        std::function<void()> call;
    } cases[] = {
        {"vexa::bo::write: 65 bytes at offset 0 outside a buffer of 64 bytes",
         [&] { parent.write(scratch.data(), 65, 0); }},
        {"vexa::bo::write: 1 bytes at offset 64 outside a buffer of 64 bytes",
         [&] { parent.write(scratch.data(), 1, 64); }},
        {"vexa::bo::write: 0 bytes at offset 65 outside a buffer of 64 bytes",
         [&] { parent.write(scratch.data(), 0, 65); }},
        {"vexa::bo::write: 18446744073709551615 bytes at offset 1 outside a buffer of 64 bytes",
         [&] { parent.write(scratch.data(), huge, 1); }},
        {"vexa::bo::write: 17 bytes at offset 0 outside a buffer of 16 bytes",
         [&] { sub.write(scratch.data(), 17, 0); }},
        {"vexa::bo::read: 8 bytes at offset 12 outside a buffer of 16 bytes", [&] { sub.read(scratch.data(), 8, 12); }},
        {"vexa::bo::sync: 2 bytes at offset 15 outside a buffer of 16 bytes",
         [&] { sub.sync(VEX_BO_SYNC_BO_FROM_DEVICE, 2, 15); }},
        {"vexa::bo::sync: 1 bytes at offset 18446744073709551615 outside a buffer of 64 bytes",
         [&] { parent.sync(VEX_BO_SYNC_BO_TO_DEVICE, 1, huge); }},
        {"vexa::bo::sync: unknown direction 2", [&] { parent.sync(static_cast<vexBOSyncDirection>(2), 1, 0); }},
        {"vexa::bo::sub_buffer: 17 bytes at offset 0 do not fit in a parent of 16 bytes",
         [&] { vexa::bo(sub, 17, 0); }},
        {"vexa::bo::sub_buffer: 1 bytes at offset 64 do not fit in a parent of 64 bytes",
         [&] { vexa::bo(parent, 1, 64); }},
        {"vexa::bo::sub_buffer: 2 bytes at offset 18446744073709551615 do not fit in a parent of 64 bytes",
         [&] { vexa::bo(parent, 2, huge); }},
        {"vexa::bo::write: null source", [&] { parent.write(nullptr, 1, 0); }},
        {"vexa::bo::read: null destination", [&] { parent.read(nullptr, 1, 0); }},
    };
    const std::vector<uint8_t> before = host_bytes(parent);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.call();
            // Unlike FAIL, this does not return from the test, so the remaining rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_EQ(host_bytes(parent), before);
    // A sub-buffer exactly at the end, and an empty one past the last byte, fit.
    EXPECT_EQ(vexa::bo(parent, 32, 32).size(), 32u);
    EXPECT_EQ(vexa::bo(parent, 0, 64).address(), parent.address() + 64);
}

TEST_F(BufferTest, AMissingSyncShowsAsStaleData) {
    vexa::ext::bo buffer(device, 8);
    buffer.write("hostdata", 8, 0);
    EXPECT_EQ(device_bytes(buffer), std::vector<uint8_t>(8, 0));  // not synced yet
    // Bytes 2 to 5 of "hostdata" are "stda"; the bytes on either side stay zero on the device.
    buffer.sync(VEX_BO_SYNC_BO_TO_DEVICE, 4, 2);
    // The explicit length is needed: without it the string would end at the first zero byte and be
    // empty.
    EXPECT_EQ(text(device_bytes(buffer)), std::string("\0\0stda\0\0", 8));

    // Changes the device copy alone, as a kernel's output would, so the two copies now differ.
    vexa::emu::set_device_bytes(buffer, 0, "DEVICE!!", 8);
    char back[8];
    buffer.read(back, 8, 0);
    EXPECT_EQ(std::string(back, 8), "hostdata");  // reading without a sync sees the host copy
    buffer.sync(VEX_BO_SYNC_BO_FROM_DEVICE, 8, 0);
    buffer.read(back, 8, 0);
    EXPECT_EQ(std::string(back, 8), "DEVICE!!");
    EXPECT_EQ(std::string(buffer.map<const char*>(), 8), "DEVICE!!");
}

TEST_F(BufferTest, FlagsAndGroupAreRecorded) {
    vexa::bo instr(context, 24, vexa::bo_flag_instruction, kernel.group_id(1));
    auto info = vexa::emu::info(instr);
    EXPECT_EQ(info.flags, vexa::bo_flag_instruction);
    // Argument 1 of the kernel has memory group 17, and the buffer records the group it was given.
    EXPECT_EQ(info.group, 17);
    EXPECT_EQ(info.kind, "context");
    EXPECT_EQ(info.size, 24u);
    // A sub-buffer takes over the flags of its parent.
    EXPECT_EQ(vexa::emu::info(vexa::bo(instr, 8, 8)).flags, vexa::bo_flag_instruction);
    EXPECT_EQ(vexa::emu::info(vexa::ext::bo(device, 1)).kind, "device");
}

TEST_F(BufferTest, AllocationsBeyondTheDeviceMemoryFail) {
    const uint64_t inUse = vexa::emu::live().device_memory;
    // The limit covers what the fixture already holds, so exactly 1000 bytes are left. The first
    // buffer takes 600, leaving 400: 401 must fail and 400 must fit.
    vexa::emu::set_device_memory_limit(inUse + 1000);
    vexa::ext::bo first(device, 600);
    try {
        vexa::ext::bo second(device, 401);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "vexa::ext::bo::bo: out of device memory: 401 bytes asked, 400 of " +
                                             std::to_string(inUse + 1000) + " free");
    }
    // Context buffers draw on the same limit as device buffers.
    EXPECT_THROW(vexa::bo(context, 401, 0, 0), std::runtime_error);
    const auto counts = vexa::emu::live();
    vexa::ext::bo fits(device, 400);  // exactly what is left
    EXPECT_EQ(vexa::emu::live().device_memory, inUse + 1000);
    vexa::bo sub(fits, 400, 0);  // sub-buffers take no memory
    // Two more buffers are live, the full one and its sub-buffer, though the sub-buffer was made
    // when no byte was free.
    EXPECT_EQ(counts.buffers + 2, vexa::emu::live().buffers);
    // Dropping the only handle returns its 600 bytes. The other 400 stay in use, so the next
    // buffer fits exactly.
    first = vexa::ext::bo();
    vexa::ext::bo again(device, 600);  // released memory is free again (at a new address)
}

TEST_F(BufferTest, BufferAtFindsTheLiveBufferAtAnAddress) {
    vexa::ext::bo parent(device, 64);
    vexa::bo head(parent, 8, 0);
    vexa::bo tail(parent, 8, 56);
    EXPECT_TRUE(vexa::emu::buffer_at(parent.address()) == parent);  // the earliest made wins
    EXPECT_TRUE(vexa::emu::buffer_at(parent.address() + 56) == tail);
    // Only a buffer's start address matches; an address inside the parent finds nothing.
    EXPECT_FALSE(vexa::emu::buffer_at(parent.address() + 1));
    // The temporary buffer is destroyed at the end of this statement, so only its address is left.
    uint64_t gone = vexa::ext::bo(device, 4).address();
    EXPECT_FALSE(vexa::emu::buffer_at(gone));
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports ThreadSanitizer through __has_feature. The two conditions are nested because a
// compiler without that macro could not parse the call in a single one.
#define OSTREL_TEST_CLANG_TSAN 1
#endif
#endif

// A device refuses what it cannot hold without the host paying for it first: neither copy of a
// buffer beyond the limit is ever made, and the memory reserved for one that cannot be made is
// given back.
TEST_F(BufferTest, AnAllocationBeyondTheLimitIsRefusedBeforeHostMemoryIsTouched) {
    const uint64_t inUse = vexa::emu::live().device_memory;
    vexa::emu::set_device_memory_limit(inUse + 4096);
    // Made before the attempts, so that the rise it reports covers both of them.
    const ostrel_test::ResidentPeak peak;
    if (!peak.supported()) GTEST_SKIP() << "this kernel does not reset the resident high-water mark";
    // 512 MiB, eight times the 64 MiB allowed below, so filling even one copy would show.
    const std::size_t huge = std::size_t(512) << 20;
    EXPECT_THROW(vexa::ext::bo(device, huge), std::runtime_error);
    EXPECT_THROW(vexa::bo(context, huge, 0, 0), std::runtime_error);
    EXPECT_LT(peak.riseKiB(), 64 * 1024) << "KiB resident at the peak beyond the start";
    // A reservation kept by either refused buffer would leave this above its starting value.
    EXPECT_EQ(vexa::emu::live().device_memory, inUse);
}

// The copies of a buffer within the limit are zero-filled without being written: untouched
// pages of a large buffer cost no resident memory until they are used.
TEST_F(BufferTest, ALargeBufferIsZeroWithoutBeingTouched) {
#if defined(__SANITIZE_THREAD__) || defined(OSTREL_TEST_CLANG_TSAN)
    GTEST_SKIP() << "ThreadSanitizer's calloc writes the zeros itself";
#endif
    const long before = ostrel_test::residentKiB();
    vexa::ext::bo large(device, std::size_t(256) << 20);
    EXPECT_LT(ostrel_test::residentKiB() - before, 64 * 1024) << "KiB resident beyond the start";
    // Filled with "x" so that the zeros compared below must come from the read.
    std::vector<char> tail(16, 'x');
    large.read(tail.data(), tail.size(), large.size() - tail.size());
    EXPECT_EQ(tail, std::vector<char>(16, '\0'));
    // Brings the start of the device copy into the host copy, so the next read covers the device
    // side as well.
    large.sync(VEX_BO_SYNC_BO_FROM_DEVICE, 16, 0);
    large.read(tail.data(), tail.size(), 0);
    EXPECT_EQ(tail, std::vector<char>(16, '\0'));
}

}  // namespace
}  // namespace vexa_test
