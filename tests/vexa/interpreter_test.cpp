/*
 * Runs small programs built with QxeProgram on the emulated accelerator and compares the buffer
 * bytes or the error text they leave with values worked out in the test itself. A typical test
 * fills device copies, binds the buffers to a run from argument 3 on, executes that run alone
 * through failureOf and then reads the device copies back. An empty string from failureOf means
 * the run completed, so it is checked before the bytes are. Runs do not keep their buffers alive,
 * so a buffer has to outlive the execution that uses it, except where a released buffer is the
 * subject of the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "accelerator_fixture.h"

namespace vexa_test {
namespace {

using ostrel_test::QxeProgram;

// Differs from the '\0' and '.' fills used for destinations, so a write that strays past either
// end shows up unless it happens to write this same value.
constexpr char kGuard = '\xEE';
// Programs address a guarded buffer from its first guard byte, so every destination offset into
// one has to add this amount.
constexpr std::size_t kGuardBytes = 16;

// A bf16 is the upper half of a 32-bit float, so widening appends sixteen zero bits and is exact.
// For example, 0x3F80 becomes 0x3F800000, which is 1.0.
float widen(uint16_t v) {
    uint32_t bits = uint32_t{v} << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// With the default shift this drops the low half of the float, which truncates towards zero. It
// does not round; referenceBf16 does that.
uint16_t bitsOf(float f, int shift = 16) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return static_cast<uint16_t>(bits >> shift);
}

// Nearest bf16 to a float by distance, ties to the even pattern; beyond the largest finite
// value the next step is infinity. NaNs stay quiet NaNs.
uint16_t referenceBf16(float x) {
    // A NaN's payload may sit entirely in the low half, and cutting it off would leave an
    // infinity: 0x7F800001 truncates to 0x7F80. Setting bit 0x40 gives 0x7FC0, still a NaN.
    if (std::isnan(x)) return static_cast<uint16_t>(bitsOf(x) | 0x40);
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    uint16_t down = static_cast<uint16_t>(bits >> 16);  // towards zero
    // Exactly representable values leave here, infinities included, so the increment below never
    // starts from an infinity.
    if ((bits & 0xFFFF) == 0) return down;
    // The pattern is sign and magnitude, so adding one moves away from zero for both signs. A full
    // mantissa carries into the exponent, as from 0x3FFF (just under 2) to 0x4000 (2).
    uint16_t up = static_cast<uint16_t>(down + 1);  // away from zero
    // An infinite neighbour would be infinitely far away and never chosen, so 2^128 with the sign
    // of x stands in for it. For x = 0x7F7F8000 both distances are then 2^119, a tie, and since
    // 0x7F7F is odd the result is 0x7F80, infinity.
    double upValue = (up & 0x7FFF) == 0x7F80 ? std::copysign(std::ldexp(1.0, 128), x) : widen(up);
    // The distances are taken in double, where they are exact. In a rounded type a near tie could
    // be mistaken for a tie.
    double toDown = std::fabs(double{x} - widen(down));
    double toUp = std::fabs(upValue - double{x});
    if (toDown != toUp) return toDown < toUp ? down : up;
    // Neighbouring patterns differ in their lowest bit, so exactly one of them is even. 0x3F808000
    // lies half-way between 0x3F80 and 0x3F81 and gives 0x3F80.
    return (down & 1) ? up : down;
}

// Writes the low byte first, so 0x3F80 is stored as 80 3F whatever the byte order of the host.
std::string bf16Bytes(const std::vector<uint16_t>& values) {
    std::string out;
    for (uint16_t v : values) out += std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    return out;
}

std::vector<uint16_t> bf16Values(const std::string& bytes) {
    std::vector<uint16_t> out;
    // Testing i + 1 keeps an empty string from wrapping below zero and leaves out an odd last
    // byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The casts to uint8_t matter where char is signed: a low byte of 0x80 would otherwise
        // sign-extend and set every bit of the high half.
        out.push_back(static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    return out;
}

// Adds the helpers the tests share to the Accelerator fixture. guarded and inside belong together:
// inside assumes guard bytes at both ends, and its size arithmetic would wrap on a buffer shorter
// than that.
class InterpreterTest : public Accelerator {
protected:
    // A run of `program` with buffer i bound at argument 3 + i by its accelerator address, as
    // the back end binds buffers in the transaction flow.
    vexa::run addressRun(const QxeProgram& program, const std::vector<vexa::bo>& buffers) {
        vexa::run r = programRun(program);
        // Arguments 0 to 2 carry the operation code, the instruction buffer and the word count, so
        // data starts at 3. Passing fewer buffers than the program names leaves the later
        // arguments unset, which several error tests rely on.
        for (std::size_t i = 0; i < buffers.size(); ++i) bindAddress(r, static_cast<int>(3 + i), buffers[i]);
        return r;
    }

    // A destination of `size` bytes of `fill` between guard bytes; returns the whole buffer.
    vexa::bo guarded(std::size_t size, char fill = '\0') {
        return deviceBuffer(std::string(kGuardBytes, kGuard) + std::string(size, fill) +
                            std::string(kGuardBytes, kGuard));
    }

    // The destination's bytes; checks that the guards are untouched.
    static std::string inside(const vexa::bo& buffer) {
        // Reads the device copy directly, so a caller needs no sync after the run, and host bytes
        // written without a sync do not appear here.
        std::string all = text(vexa::emu::device_bytes(buffer));
        EXPECT_EQ(all.substr(0, kGuardBytes), std::string(kGuardBytes, kGuard));
        EXPECT_EQ(all.substr(all.size() - kGuardBytes), std::string(kGuardBytes, kGuard));
        return all.substr(kGuardBytes, all.size() - 2 * kGuardBytes);
    }

    // Runs `r` alone and returns the command_error text ("" when it completed).
    std::string failureOf(const vexa::run& r, kds_cmd_state expected = KDS_CMD_STATE_ERROR) {
        // Only command_error is turned into text. Any other exception leaves the helper and fails
        // the test, so it cannot pass for an expected device error.
        try {
            runAll({r});
        } catch (const vexa::runlist::command_error& e) {
            EXPECT_EQ(e.get_command_state(), expected);
            // The prefix names the run and its kernel and varies with the run's id. It is checked
            // here once and cut off, so the tables below can list the detail alone.
            std::string prefix = "vexa::runlist::execute: run " + std::to_string(vexa::emu::id(r)) + " of kernel " +
                                 vexa::emu::kernel_name(r) + " failed: ";
            std::string what = e.what();
            EXPECT_EQ(what.substr(0, prefix.size()), prefix);
            return what.substr(prefix.size());
        }
        return "";
    }
};

TEST_F(InterpreterTest, CopyMovesDeviceBytesBetweenBuffers) {
    // The rows cover no bytes, one byte, unequal odd offsets, the whole buffer, the last source
    // byte, and a range that ends exactly at the destination's end (40 + 24 = 64).
    const struct {
        uint32_t srcOffset, dstOffset, bytes;
    } cases[] = {{0, 0, 0}, {0, 0, 1}, {3, 5, 7}, {0, 0, 64}, {63, 0, 1}, {10, 40, 24}};
    std::string source;
    for (int i = 0; i < 64; ++i) source += static_cast<char>('A' + i % 26);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcOffset) + "/" + std::to_string(c.dstOffset) + "/" + std::to_string(c.bytes));
        vexa::bo src = deviceBuffer(source);
        vexa::bo dst = guarded(64, '.');
        // The operands of copy are source argument, source offset, destination argument,
        // destination offset and byte count. Argument 3 is src and argument 4 is dst, following
        // their order in the braces.
        ASSERT_EQ(
            failureOf(addressRun(QxeProgram().copy(3, c.srcOffset, 4, kGuardBytes + c.dstOffset, c.bytes), {src, dst})),
            "");
        // Starting from the fill means the bytes around the copied range are compared as well, so
        // a copy that is too long fails even inside the guards.
        std::string expected(64, '.');
        expected.replace(c.dstOffset, c.bytes, source.substr(c.srcOffset, c.bytes));
        EXPECT_EQ(inside(dst), expected);
    }
}

TEST_F(InterpreterTest, CopyWithinOneBufferBehavesAsMemmove) {
    vexa::bo b = deviceBuffer("abcdefgh");
    // Bytes 0 to 5 move to 2 to 7 and overlap by four. A plain forward byte loop would read bytes
    // it had just written and leave "abababab".
    ASSERT_EQ(failureOf(addressRun(QxeProgram().copy(3, 0, 3, 2, 6), {b})), "");
    EXPECT_EQ(text(vexa::emu::device_bytes(b)), "ababcdef");
}

TEST_F(InterpreterTest, TheAcceleratorTouchesDeviceCopiesOnly) {
    vexa::bo src = deviceBuffer("device");
    src.write("HOST!!", 6, 0);  // not synced: the accelerator must not see it
    vexa::ext::bo dst(device, 6);
    // The host copy gets its own content so that the checks below can tell which of the two copies
    // the run changed.
    dst.write("before", 6, 0);
    ASSERT_EQ(failureOf(addressRun(QxeProgram().copy(3, 0, 4, 0, 6), {src, dst})), "");
    EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "device");
    // The run has already written "device" to the device copy, yet the host copy keeps its old
    // text until the sync below brings the bytes over.
    EXPECT_EQ(text(vexa::emu::host_bytes(dst)), "before");
    dst.sync(VEX_BO_SYNC_BO_FROM_DEVICE, 6, 0);
    EXPECT_EQ(text(vexa::emu::host_bytes(dst)), "device");
}

TEST_F(InterpreterTest, AnAddressInsideABufferNamesTheRestOfItsRoot) {
    vexa::bo whole = deviceBuffer("0123456789");
    // The arguments after the parent are size and then offset, so this covers bytes 6 to 9.
    vexa::bo tail(whole, 4, 6);  // "6789"
    vexa::bo dst = guarded(4);
    // Bound by address, the sub-buffer's argument reaches to the end of the root.
    ASSERT_EQ(failureOf(addressRun(QxeProgram().copy(3, 0, 4, kGuardBytes, 4), {tail, dst})), "");
    EXPECT_EQ(inside(dst), "6789");
    // From offset 6 the ten-byte root has four bytes left. Four bytes at offset 1 would need five,
    // and the message reports the range counted from the bound address, not from the root.
    EXPECT_EQ(failureOf(addressRun(QxeProgram().copy(3, 1, 4, kGuardBytes, 4), {tail, dst})),
              "op 0 (COPY): argument 3: 4 bytes at offset 1 outside its 4 bytes");
    // Bound as a buffer, it names the sub-buffer alone.
    vexa::run r = programRun(QxeProgram().copy(3, 0, 4, kGuardBytes, 4));
    // Covers bytes 2 to 5. It has to be a named variable, since a temporary would be released
    // before failureOf executes the run.
    vexa::bo middle(whole, 4, 2);  // a run does not keep its buffers alive
    r.set_arg_at_index(3, middle);
    r.set_arg_at_index(4, dst);
    ASSERT_EQ(failureOf(r), "");
    EXPECT_EQ(inside(dst), "2345");
}

// One operand pair with both expected results, so a single table drives the add and the multiply.
// The name appears in the trace when a row fails.
struct Bf16Case {
    const char* name;
    uint16_t a, b, sum, product;
};

TEST_F(InterpreterTest, Bf16OpsRoundToNearestEven) {
    // 0x3B80 is 2^-8, half of the step between bf16 values just above 1. Added to 0x3F80 it ties
    // and stays at the even 0x3F80; added to 0x3F81 it ties and moves up to the even 0x3F82.
    // 0x3B81 is slightly more than half and rounds up. The last row requires denormals to survive
    // addition: flushing them to zero would give 0x0000 instead of 0x0002.
    const Bf16Case cases[] = {
        {"exact", 0x3F80, 0x4000, 0x4040, 0x4000},              // 1 + 2, 1 * 2
        {"tie to even below", 0x3F80, 0x3B80, 0x3F80, 0x3B80},  // 1 + 2^-8 is half-way
        {"tie to even above", 0x3F81, 0x3B80, 0x3F82, 0x3B81},
        {"just above half", 0x3F80, 0x3B81, 0x3F81, 0x3B81},
        {"overflow to infinity", 0x7F7F, 0x7F7F, 0x7F80, 0x7F80},
        {"negative infinity is not clamped", 0xFF80, 0x3F80, 0xFF80, 0xFF80},
        {"negative overflow", 0xFF7F, 0xFF7F, 0xFF80, 0x7F80},
        {"signed zero", 0x8000, 0x8000, 0x8000, 0x0000},
        {"denormals", 0x0001, 0x0001, 0x0002, 0x0000},
    };
    std::vector<uint16_t> as, bs;
    for (const auto& c : cases) {
        as.push_back(c.a);
        bs.push_back(c.b);
    }
    // The ops count elements while buffers are sized in bytes, hence n in the program and 2 * n
    // for the destinations.
    const uint32_t n = static_cast<uint32_t>(as.size());
    vexa::bo a = deviceBuffer(bf16Bytes(as));
    vexa::bo b = deviceBuffer(bf16Bytes(bs));
    vexa::bo sum = guarded(2 * n);
    vexa::bo product = guarded(2 * n);
    // Both ops go into one program and share their sources at arguments 3 and 4. The sum goes to
    // argument 5 and the product to argument 6, so this also shows that a second op runs after the
    // first.
    ASSERT_EQ(
        failureOf(addressRun(QxeProgram().addBf16(3, 0, 4, 0, 5, kGuardBytes, n).mulBf16(3, 0, 4, 0, 6, kGuardBytes, n),
                             {a, b, sum, product})),
        "");
    std::vector<uint16_t> sums = bf16Values(inside(sum));
    std::vector<uint16_t> products = bf16Values(inside(product));
    for (std::size_t i = 0; i < as.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(sums[i], cases[i].sum) << std::hex << sums[i];
        EXPECT_EQ(products[i], cases[i].product) << std::hex << products[i];
    }
}

TEST_F(InterpreterTest, Bf16OpsMatchTheReferenceOverManyValues) {
    // The fixed seed makes a failure repeatable. The generator carries on from one count to the
    // next, so changing the list of counts also changes the inputs of the counts after it.
    std::mt19937 rng(7);
    // Covers a single element, odd lengths, a round 256 and one element past 4096.
    for (uint32_t count : {1u, 2u, 31u, 256u, 4097u}) {
        SCOPED_TRACE(count);
        std::vector<uint16_t> as(count), bs(count);
        for (uint32_t i = 0; i < count; ++i) {
            // Mostly nearby exponents, so that sums round; now and then any pattern, NaNs included.
            as[i] = static_cast<uint16_t>(i % 7 == 0 ? rng() : 0x3C00 + rng() % 0x0800 + (rng() % 2) * 0x8000);
            // The usual range 0x3C00 to 0x43FF spans magnitudes from 2^-7 to just below 2^9, and
            // adding 0x8000 sets the sign. The periods 7 and 11 differ, so an arbitrary pattern
            // mostly meets an ordinary operand; both are arbitrary at index 0 and at every 77th
            // after it.
            bs[i] = static_cast<uint16_t>(i % 11 == 0 ? rng() : 0x3C00 + rng() % 0x0800 + (rng() % 2) * 0x8000);
        }
        vexa::bo a = deviceBuffer(bf16Bytes(as));
        vexa::bo b = deviceBuffer(bf16Bytes(bs));
        vexa::bo sum = guarded(2 * count);
        vexa::bo product = guarded(2 * count);
        ASSERT_EQ(
            failureOf(addressRun(
                QxeProgram().addBf16(3, 0, 4, 0, 5, kGuardBytes, count).mulBf16(3, 0, 4, 0, 6, kGuardBytes, count),
                {a, b, sum, product})),
            "");
        std::vector<uint16_t> sums = bf16Values(inside(sum));
        std::vector<uint16_t> products = bf16Values(inside(product));
        for (uint32_t i = 0; i < count; ++i) {
            float x = widen(as[i]);
            float y = widen(bs[i]);
            // The sum is rounded to float first and then to bf16, and the device has to match that
            // double rounding. Products of two 8-bit significands need at most 16 bits, so within
            // the normal float range only the second step rounds them.
            uint16_t wantSum = referenceBf16(x + y);
            uint16_t wantProduct = referenceBf16(x * y);
            // For NaN results, such as infinity minus infinity, any NaN is accepted; its sign and
            // payload are not compared.
            if (std::isnan(widen(wantSum))) {
                EXPECT_TRUE(std::isnan(widen(sums[i]))) << i;
            } else {
                // An assertion rather than an expectation: it ends the test at the first mismatch
                // instead of printing up to 4097 of them.
                ASSERT_EQ(sums[i], wantSum) << i << ": " << std::hex << as[i] << " + " << bs[i];
            }
            if (std::isnan(widen(wantProduct))) {
                EXPECT_TRUE(std::isnan(widen(products[i]))) << i;
            } else {
                ASSERT_EQ(products[i], wantProduct) << i << ": " << std::hex << as[i] << " * " << bs[i];
            }
        }
    }
}

TEST_F(InterpreterTest, AddI8Saturates) {
    // The pairs sit on both sides of the limits: 100 + 27 is exactly 127 and fits, 100 + 28 is 128
    // and is clamped. 127 + -128 gives -1 and must pass through unchanged.
    const struct {
        int8_t a, b, sum;
    } cases[] = {{127, 1, 127},     {-128, -1, -128}, {100, 27, 127}, {100, 28, 127},  {-100, -28, -128},
                 {-100, -29, -128}, {50, -60, -10},   {0, 0, 0},      {127, -128, -1}, {126, 1, 127}};
    std::string as, bs, want;
    for (const auto& c : cases) {
        as += static_cast<char>(c.a);
        bs += static_cast<char>(c.b);
        want += static_cast<char>(c.sum);
    }
    // Random values against a scalar reference as well.
    std::mt19937 rng(3);
    for (int i = 0; i < 1000; ++i) {
        // The cast keeps the low eight bits as a signed value. The operands are held as int so
        // that their sum, between -256 and 254, is exact before it is clamped.
        int x = static_cast<int8_t>(rng()), y = static_cast<int8_t>(rng());
        as += static_cast<char>(x);
        bs += static_cast<char>(y);
        want += static_cast<char>(std::max(-128, std::min(127, x + y)));
    }
    const uint32_t n = static_cast<uint32_t>(as.size());
    vexa::bo a = deviceBuffer(as);
    vexa::bo b = deviceBuffer(bs);
    vexa::bo sum = guarded(n);
    ASSERT_EQ(failureOf(addressRun(QxeProgram().addI8(3, 0, 4, 0, 5, kGuardBytes, n), {a, b, sum})), "");
    EXPECT_EQ(inside(sum), want);
}

// Sources and destination in one buffer: in place, on the other source, both sources the same
// range, and shifted against a source (the op then reads its sources whole before it writes).
TEST_F(InterpreterTest, ElementOpsOverOneBufferReadTheirSourcesAsTheyWere) {
    // All three operands are offsets into the same argument. With dst at 1, element i is written
    // where a's element i + 1 lies, so a forward loop would feed each sum into the next one. With
    // dst at 2999 it lands on b's element i - 1, which would spoil a backward loop instead.
    const struct {
        const char* name;
        uint32_t a, b, dst;
    } cases[] = {{"in place on a", 0, 3000, 0},
                 {"in place on b", 0, 3000, 3000},
                 {"a and b the same", 0, 0, 3000},
                 {"shifted after a", 0, 3000, 1},
                 {"shifted before b", 1, 3000, 2999}};
    // The highest offset, 3000, plus 2500 elements ends at 5500, so each range fits in the 6000
    // bytes and some bytes behind it must stay as they were.
    constexpr uint32_t n = 2500, bytes = 6000;
    std::string content;
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < bytes; ++i) content += static_cast<char>(rng());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = content;
        for (uint32_t i = 0; i < n; ++i) {
            // Reads from content and not from want, so the expected sums use the sources as they
            // were before any write, even where the ranges overlap.
            const int sum = static_cast<int8_t>(content[c.a + i]) + static_cast<int8_t>(content[c.b + i]);
            want[c.dst + i] = static_cast<char>(std::max(-128, std::min(127, sum)));
        }
        vexa::bo buffer = deviceBuffer(content);
        ASSERT_EQ(failureOf(addressRun(QxeProgram().addI8(3, c.a, 3, c.b, 3, c.dst, n), {buffer})), "");
        EXPECT_EQ(text(vexa::emu::device_bytes(buffer)), want);
    }
}

// A run keeps no arguments from its earlier executions: each one sees the bindings of its time.
TEST_F(InterpreterTest, AnExecutionSeesTheArgumentsBoundSinceTheLast) {
    vexa::bo first = deviceBuffer("1111"), second = deviceBuffer("2222");
    vexa::bo dst = guarded(4);
    vexa::run r = addressRun(QxeProgram().copy(3, 0, 4, kGuardBytes, 4), {first, dst});
    ASSERT_EQ(failureOf(r), "");
    EXPECT_EQ(inside(dst), "1111");
    ASSERT_EQ(failureOf(r), "");
    EXPECT_EQ(inside(dst), "1111");
    // Replaces argument 3 on the same run object between two executions. The old address must not
    // be used again, or dst would still show "1111".
    bindAddress(r, 3, second);
    ASSERT_EQ(failureOf(r), "");
    EXPECT_EQ(inside(dst), "2222");
    // Switches the argument from an address to a buffer. The new kind of binding has to take the
    // place of the raw address from the step before.
    r.set_arg_at_index(3, first);
    ASSERT_EQ(failureOf(r), "");
    EXPECT_EQ(inside(dst), "1111");
}

TEST_F(InterpreterTest, ElfKernelsRunTheProgramOfTheirFileOverBoundBuffers) {
    // The program uses arguments 4 and 5 and leaves 3 alone, so argument 3 can stay unbound. It
    // writes at offset 2, which is why the first two dots remain in the result.
    std::string path = dir.write("0/a.elf", QxeProgram().copy(4, 0, 5, 2, 3).elfFile()).string();
    vexa::elf file(path);
    vexa::ext::kernel k(context, vexa::module(file), "KPX");
    vexa::run r(k);
    // An ELF kernel is started with operation code 3 and zeros in arguments 1 and 2, where a plain
    // kernel has its code 2, instruction buffer and word count.
    uint64_t three = 3;
    uint32_t zero = 0;
    r.set_arg_at_index(0, &three, 8);
    r.set_arg_at_index(1, &zero, 4);
    r.set_arg_at_index(2, &zero, 4);
    vexa::bo in = deviceBuffer("xyz");
    vexa::bo out = deviceBuffer(".....");
    r.set_arg_at_index(4, in);
    r.set_arg_at_index(5, out);
    // An instruction buffer does not matter to an ELF kernel.
    r.set_arg_at_index(6, instructionBuffer(QxeProgram().copy(4, 0, 5, 0, 1).transactionBinary()));
    ASSERT_EQ(failureOf(r), "");
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "..xyz");
}

// A plain kernel's run is a transaction: without its instruction buffer, its operation code
// (argument 0) or its stream's word count (argument 2) as the back end binds them, the run
// fails instead of completing with nothing done.
TEST_F(InterpreterTest, APlainKernelRunNeedsTheTransactionArguments) {
    vexa::bo src = deviceBuffer("abcd");
    vexa::bo dst = deviceBuffer("....");
    const std::string binary = QxeProgram().copy(3, 0, 4, 0, 4).transactionBinary();
    // The word count covers the whole instruction stream, not just the transaction inside it, and
    // is given in units of four bytes.
    const uint64_t words = ostrel_test::instructionStream(binary).size() / 4;
    const uint64_t three = 3, two = 2;
    const uint32_t shortTwo = 2, shortWords = static_cast<uint32_t>(words);
    const uint64_t oneMore = words + 1;
    // The run as the back end binds it, then changed by `change`.
    auto boundRun = [&](const std::function<void(vexa::run&)>& change) {
        // Starts from a run that would complete, so a row built this way fails for its single
        // change and for nothing else.
        vexa::run r = addressRun(QxeProgram().copy(3, 0, 4, 0, 4), {src, dst});
        change(r);
        return r;
    };
    // Three rows share this text: an unset argument, a value of the wrong size and a buffer all
    // count as no 8-byte value, even when a 4-byte value holds the right number.
    const std::string noCode = "argument 0 holds no 8-byte value, not the transaction operation code 2";
    const std::string wordsText = ", not the instruction stream's " + std::to_string(words) + " words";
    const struct {
        const char* name;
        std::function<vexa::run()> make;
        std::string detail;
    } cases[] = {
        {"no instruction buffer",
         [&] {
             vexa::run r(kernel);
             bindAddress(r, 3, src);
             bindAddress(r, 4, dst);
             return r;
         },
         "a run of kernel KPX has no instruction buffer"},
        {"only buffers bound",
         [&] {
             // A buffer does sit at argument 1 here, but an ordinary one. Being at that position
             // does not make it an instruction buffer.
             vexa::run r(kernel);
             r.set_arg_at_index(0, src);
             r.set_arg_at_index(1, dst);
             return r;
         },
         "a run of kernel KPX has no instruction buffer"},
        {"operation code unset",
         [&] {
             vexa::run r(kernel);
             // The fixture's list keeps the instruction buffer alive after this lambda returns.
             // Otherwise the run would fail over a released buffer and not over its operation
             // code.
             instructions.push_back(instructionBuffer(binary));
             r.set_arg_at_index(1, instructions.back());
             r.set_arg_at_index(2, &words, 8);
             return r;
         },
         noCode},
        {"ELF operation code", [&] { return boundRun([&](vexa::run& r) { r.set_arg_at_index(0, &three, 8); }); },
         "argument 0 holds 3, not the transaction operation code 2"},
        {"operation code of 4 bytes",
         [&] { return boundRun([&](vexa::run& r) { r.set_arg_at_index(0, &shortTwo, 4); }); }, noCode},
        {"operation code a buffer", [&] { return boundRun([&](vexa::run& r) { r.set_arg_at_index(0, src); }); },
         noCode},
        {"word count unset",
         [&] {
             vexa::run r(kernel);
             r.set_arg_at_index(0, &two, 8);
             instructions.push_back(instructionBuffer(binary));
             r.set_arg_at_index(1, instructions.back());
             bindAddress(r, 3, src);
             bindAddress(r, 4, dst);
             return r;
         },
         "argument 2 holds no 8-byte value" + wordsText},
        {"word count one more", [&] { return boundRun([&](vexa::run& r) { r.set_arg_at_index(2, &oneMore, 8); }); },
         "argument 2 holds " + std::to_string(words + 1) + wordsText},
        {"word count of 4 bytes",
         [&] { return boundRun([&](vexa::run& r) { r.set_arg_at_index(2, &shortWords, 4); }); },
         "argument 2 holds no 8-byte value" + wordsText},
        {"byte count for word count",
         [&] {
             // Bytes given in place of words is four times too large, and the message reports the
             // number that was bound.
             const uint64_t bytes = 4 * words;
             return boundRun([&](vexa::run& r) { r.set_arg_at_index(2, &bytes, 8); });
         },
         "argument 2 holds " + std::to_string(4 * words) + wordsText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.make()), c.detail);
        // The source holds "abcd", so unchanged dots show that the transaction arguments are
        // checked before any op runs.
        EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "....");
    }
    // The control case: the same run with nothing changed completes and copies, so the failures
    // above come from the changes made to it.
    EXPECT_EQ(failureOf(boundRun([](vexa::run&) {})), "");
    EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "abcd");
}

// Three ways to have nothing to do: a transaction without payload, a program that counts no ops,
// and an ELF file that carries no program.
TEST_F(InterpreterTest, AnEmptyProgramCompletesAndChangesNothing) {
    vexa::bo b = deviceBuffer("same");
    vexa::run emptyPayload(kernel);
    vexa::bo emptyStream = instructionBuffer(ostrel_test::transactionBinary(""));
    // A stream without payload is 24 bytes long, which makes six words. The count still has to
    // match, or the run would fail on argument 2.
    bindTransaction(emptyPayload, emptyStream, 6);
    bindAddress(emptyPayload, 3, b);
    EXPECT_EQ(failureOf(emptyPayload), "");
    EXPECT_EQ(failureOf(programRun(QxeProgram())), "");
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would take it in as part of the character code. The file then holds just these four bytes.
    vexa::ext::kernel elfKernel(context,
                                vexa::module(vexa::elf(dir.write("e.elf",
                                                                 "\x7f"
                                                                 "ELF")
                                                           .string())),
                                "KPX");
    EXPECT_EQ(failureOf(vexa::run(elfKernel)), "");
    EXPECT_EQ(text(vexa::emu::device_bytes(b)), "same");
}

TEST_F(InterpreterTest, BadProgramsAndOperandsEndInTheErrorState) {
    vexa::bo small = deviceBuffer("0123");
    vexa::bo dst = deviceBuffer("....");
    const QxeProgram copyAll = QxeProgram().copy(3, 0, 4, 0, 4);
    uint64_t below = 0x7FFFFFFF;
    // An address 4096 bytes past the start of a four-byte buffer. The row that uses it needs no
    // other buffer to cover that place.
    uint64_t nowhere = small.address() + vexa::emu::accelerator_base + 4096;
    // Its size is what counts: four bytes are too few for an address, and the message reports that
    // size and not the value.
    uint32_t four = 0;
    // The order of the rows matters: the check after the loop picks "destination outside" by its
    // index, 5, so a row inserted before it shifts that index.
    const struct {
        const char* name;
        std::function<vexa::run()> make;
        std::string detail;
    } cases[] = {
        {"no magic",
         [&] {
             return addressRun(QxeProgram().magic(0x31455852).copy(3, 0, 4, 0, 4), {small, dst});
         },
         "no program magic (found 0x31455852)"},
        {"unknown opcode",
         [&] {
             return addressRun(QxeProgram().copy(3, 0, 4, 0, 4).word(9).opCount(2), {small, dst});
         },
         "unknown opcode 9 in op 1"},
        {"fewer ops than counted",
         [&] {
             // The magic and the op count take 8 bytes and one copy takes six words, 24 bytes, so
             // the second op is looked for at byte 32, where the program ends.
             return addressRun(QxeProgram().copy(3, 0, 4, 0, 4).opCount(2), {small, dst});
         },
         "program truncated at byte 32"},
        {"truncated operands",
         [&] {
             return addressRun(QxeProgram().word(1).word(3).word(0).opCount(1), {small, dst});
         },
         "program truncated at byte 20"},
        {"source outside",
         [&] {
             return addressRun(QxeProgram().copy(3, 1, 4, 0, 4), {small, dst});
         },
         "op 0 (COPY): argument 3: 4 bytes at offset 1 outside its 4 bytes"},
        {"destination outside",
         [&] {
             // The first op is valid and copies one byte before the second fails, since 2 + 3 goes
             // beyond the four bytes. This is the one row that leaves dst changed.
             return addressRun(QxeProgram().copy(3, 0, 4, 0, 1).addI8(3, 0, 3, 0, 4, 2, 3), {small, dst});
         },
         "op 1 (ADD_I8): argument 4: 3 bytes at offset 2 outside its 4 bytes"},
        {"bf16 count outside",
         [&] {
             // Three elements need six bytes. Source and destination are both too small, and the
             // message names the source, so that is checked first.
             return addressRun(QxeProgram().addBf16(3, 0, 3, 0, 4, 0, 3), {small, dst});
         },
         "op 0 (ADD_BF16): argument 3: 6 bytes at offset 0 outside its 4 bytes"},
        {"huge count",
         [&] {
             // Two bytes for each of 0xFFFFFFFF elements makes 8589934590. In 32 bits the product
             // would wrap to 4294967294, so the expected text also pins down the width of the size
             // calculation.
             return addressRun(QxeProgram().mulBf16(3, 0, 3, 0, 4, 0, 0xFFFFFFFF), {small, dst});
         },
         "op 0 (MUL_BF16): argument 3: 8589934590 bytes at offset 0 outside its 4 bytes"},
        {"unset argument", [&] { return addressRun(copyAll, {small}); }, "op 0 (COPY): argument 4 is not set"},
        {"argument beyond the last",
         [&] {
             return addressRun(QxeProgram().copy(99, 0, 4, 0, 1), {small, dst});
         },
         "op 0 (COPY): argument 99 is not set"},
        {"raw argument of 4 bytes",
         [&] {
             vexa::run r = addressRun(copyAll, {small});
             r.set_arg_at_index(4, &four, 4);
             return r;
         },
         "op 0 (COPY): argument 4 holds 4 raw bytes, not an address"},
        {"address below the accelerator base",
         [&] {
             vexa::run r = addressRun(copyAll, {small});
             r.set_arg_at_index(4, &below, 8);
             return r;
         },
         "op 0 (COPY): argument 4: 0x7fffffff is no accelerator address"},
        {"address outside every buffer",
         [&] {
             // The run is built with one buffer only, which leaves argument 4 free for the raw
             // value. Eight raw bytes are taken as an address and looked up when the op runs.
             vexa::run r = addressRun(copyAll, {small});
             r.set_arg_at_index(4, &nowhere, 8);
             return r;
         },
         "op 0 (COPY): argument 4: no buffer at accelerator address 0x" +
             [&] {
                 char hex[32];
                 std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(nowhere));
                 return std::string(hex);
             }()},
        {"empty buffer argument",
         [&] {
             vexa::run r = addressRun(copyAll, {small});
             r.set_arg_at_index(4, vexa::bo());
             return r;
         },
         "op 0 (COPY): argument 4 is an empty buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Done before each row because "destination outside" leaves a '0' in dst, which the rows
        // after it would otherwise inherit.
        vexa::emu::set_device_bytes(dst, 0, "....", 4);
        EXPECT_EQ(failureOf(c.make()), c.detail);
        // The rows with an unknown opcode or too few ops begin with a valid copy of all four
        // bytes, yet dst must stay untouched. A program's structure is therefore checked before
        // its first op runs, while operand ranges are checked as each op is reached.
        if (std::string(c.name) != "destination outside") {
            EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "....");
        }
    }
    // Ops before the failing one keep their effects.
    EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "....");
    vexa::emu::set_device_bytes(dst, 0, "....", 4);
    // The error text was compared in the loop, so the return value is dropped and only the effect
    // on dst matters.
    failureOf(cases[5].make());
    EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "0...");
}

// A control packet of `size` marker bytes with 48-bit little-endian fields at the given
// offsets, as the back end leaves it after patching.
std::string packetImage(std::size_t size, const std::vector<std::pair<std::size_t, uint64_t>>& fields) {
    // The non-zero filler makes a field read at the wrong offset produce a different address
    // instead of a harmless zero.
    std::string image(size, '\xCC');
    // Writes six bytes for each field, the lowest first, and drops bits 48 and up. An offset has
    // to leave six bytes before the end, since the index is not checked.
    for (const auto& [offset, value] : fields)
        for (std::size_t i = 0; i < 6; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
    return image;
}

// The accelerator sees a buffer at its device address plus a fixed base. Raw address arguments and
// packet fields need this form; a bare device address does not resolve.
uint64_t acceleratorAddress(const vexa::bo& buffer) { return buffer.address() + vexa::emu::accelerator_base; }

// Formats an address as the error messages print it: lower case, with 0x and no padding.
std::string hexOf(uint64_t value) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(value));
    return hex;
}

// The source is bound nowhere: only the packet's field leads the accelerator to it.
TEST_F(InterpreterTest, CopyViaPacketCopiesFromTheBufferItsFieldNames) {
    std::string source;
    for (int i = 0; i < 64; ++i) source += static_cast<char>('a' + i % 26);
    vexa::bo src = deviceBuffer(source);
    src.write("HOST", 4, 0);          // not synced: the accelerator reads the device copy
    const vexa::bo tail(src, 8, 48);  // bytes 48-55
    // The expected first byte is the field's distance from the start of src plus srcOffset: 20 + 4
    // = 24 in the second row. In the sub-buffer row it is 48 + 8 = 56, which lies past the
    // sub-buffer's eight bytes but still inside its root.
    const struct {
        const char* name;
        std::size_t field;
        uint64_t value;
        uint32_t srcOffset, dstOffset, bytes;
        std::size_t from;  // the first source byte expected
    } cases[] = {
        {"the buffer's first byte", 0, acceleratorAddress(src), 0, 0, 16, 0},
        {"a field holding an offset into the buffer", 8, acceleratorAddress(src) + 20, 4, 0, 16, 24},
        {"a field at an odd offset of the packet", 13, acceleratorAddress(src) + 1, 0, 3, 10, 1},
        {"a sub-buffer's address names the rest of its root", 24, acceleratorAddress(tail), 8, 0, 8, 56},
        {"the buffer's last byte", 0, acceleratorAddress(src) + 63, 0, 15, 1, 63},
        {"no bytes", 0, acceleratorAddress(src), 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        for (const bool byAddress : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (byAddress ? ", packet bound by address" : ", packet bound as buffer"));
            vexa::bo dst = guarded(16, '.');
            vexa::bo packet = deviceBuffer(packetImage(32, {{c.field, c.value}}));
            // The operands are packet argument, offset of the field in the packet, offset added to
            // the address found there, destination argument, destination offset and byte count.
            vexa::run r =
                addressRun(QxeProgram().copyViaPacket(4, c.field, c.srcOffset, 3, kGuardBytes + c.dstOffset, c.bytes),
                           {dst, packet});
            // Replaces the address bound just above with the buffer itself, so both kinds of
            // binding go through the same checks.
            if (!byAddress) r.set_arg_at_index(4, packet);
            ASSERT_EQ(failureOf(r), "");
            std::string expected(16, '.');
            expected.replace(c.dstOffset, c.bytes, source.substr(c.from, c.bytes));
            EXPECT_EQ(inside(dst), expected);
            // The packet is only read: neither its field nor the filler around it may change.
            EXPECT_EQ(text(vexa::emu::device_bytes(packet)), packetImage(32, {{c.field, c.value}}));
        }
    }
    // Within one buffer the copy behaves as memmove.
    vexa::bo both = deviceBuffer("abcdefgh" + packetImage(8, {}));
    // The field has to hold the address of the buffer it lies in, which is known only once the
    // buffer exists, so it is patched afterwards. Argument 3 then serves as packet, source and
    // destination.
    vexa::emu::set_device_bytes(both, 8, packetImage(6, {{0, acceleratorAddress(both)}}).data(), 6);
    ASSERT_EQ(failureOf(addressRun(QxeProgram().copyViaPacket(3, 8, 0, 3, 2, 6), {both})), "");
    EXPECT_EQ(text(vexa::emu::device_bytes(both)).substr(0, 8), "ababcdef");
}

// A packet that was never patched, never uploaded, patched without the accelerator base, or
// bound elsewhere names no memory, and the run fails instead of reading stray bytes.
TEST_F(InterpreterTest, CopyViaPacketFaultsEndInTheErrorState) {
    vexa::bo src = deviceBuffer(std::string(64, 's'));
    vexa::bo dst = deviceBuffer("....");
    // The temporary buffer is gone at the end of this statement and only its address stays. The
    // row that uses it needs that address not to be taken by a buffer created later.
    const uint64_t released = acceleratorAddress(deviceBuffer("gone"));
    const QxeProgram copyFour = QxeProgram().copyViaPacket(4, 0, 0, 3, 0, 4);
    // The limits follow from the sizes: a field at 27 needs six bytes and so byte 33 of 32, and an
    // address 62 bytes into src leaves two. The offsets of 0xFFFFFFFF must be added in more than
    // 32 bits, where 0xFFFFFFFF + 6 would wrap to 5 and look valid.
    const struct {
        const char* name;
        QxeProgram program;
        std::string device;  // the packet's device copy
        std::string host;    // its host copy, not synced
        bool bound;          // the packet at argument 4
        std::string detail;
    } cases[] = {
        {"an unpatched field", copyFour, packetImage(32, {{0, 0}}), "", true,
         "op 0 (COPY_VIA_PACKET): packet field: 0x0 is no accelerator address"},
        {"a field patched in the host copy only", copyFour, packetImage(32, {{0, 0}}),
         packetImage(32, {{0, acceleratorAddress(src)}}), true,
         "op 0 (COPY_VIA_PACKET): packet field: 0x0 is no accelerator address"},
        {"a device address without the accelerator base", copyFour, packetImage(32, {{0, src.address()}}), "", true,
         "op 0 (COPY_VIA_PACKET): packet field: no buffer at accelerator address " + hexOf(src.address())},
        {"a released buffer's address", copyFour, packetImage(32, {{0, released}}), "", true,
         "op 0 (COPY_VIA_PACKET): packet field: no buffer at accelerator address " + hexOf(released)},
        {"a field past the packet's end", QxeProgram().copyViaPacket(4, 27, 0, 3, 0, 4),
         packetImage(32, {{0, acceleratorAddress(src)}}), "", true,
         "op 0 (COPY_VIA_PACKET): argument 4: 6 bytes at offset 27 outside its 32 bytes"},
        {"a field offset beyond any packet", QxeProgram().copyViaPacket(4, 0xFFFFFFFF, 0, 3, 0, 4),
         packetImage(32, {{0, acceleratorAddress(src)}}), "", true,
         "op 0 (COPY_VIA_PACKET): argument 4: 6 bytes at offset 4294967295 outside its 32 bytes"},
        {"a source range past the named buffer", copyFour, packetImage(32, {{0, acceleratorAddress(src) + 62}}), "",
         true,
         "op 0 (COPY_VIA_PACKET): packet address " + hexOf(acceleratorAddress(src) + 62) +
             ": 4 bytes at offset 0 outside its 2 bytes"},
        {"a source offset past the named buffer", QxeProgram().copyViaPacket(4, 0, 0xFFFFFFFF, 3, 0, 1),
         packetImage(32, {{0, acceleratorAddress(src)}}), "", true,
         "op 0 (COPY_VIA_PACKET): packet address " + hexOf(acceleratorAddress(src)) +
             ": 1 bytes at offset 4294967295 outside its 64 bytes"},
        {"a destination outside", QxeProgram().copyViaPacket(4, 0, 0, 3, 1, 4),
         packetImage(32, {{0, acceleratorAddress(src)}}), "", true,
         "op 0 (COPY_VIA_PACKET): argument 3: 4 bytes at offset 1 outside its 4 bytes"},
        {"the packet at another position", copyFour, packetImage(32, {{0, acceleratorAddress(src)}}), "", false,
         "op 0 (COPY_VIA_PACKET): argument 4 is not set"},
        {"operands truncated", QxeProgram().word(5).word(4).word(0).word(0).word(3).word(0).opCount(1),
         packetImage(32, {{0, acceleratorAddress(src)}}), "", true, "program truncated at byte 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexa::bo packet = deviceBuffer(c.device);
        // Changes the host copy alone. The run still finds the zero field in the device copy, as
        // the expected text shows.
        if (!c.host.empty()) packet.write(c.host.data(), c.host.size(), 0);
        vexa::run r = addressRun(c.program, {dst});
        // When this is skipped the packet exists and holds a valid address, but no argument leads
        // to it.
        if (c.bound) bindAddress(r, 4, packet);
        EXPECT_EQ(failureOf(r), c.detail);
        EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "....");
    }
}

TEST_F(InterpreterTest, AReleasedBufferIsAnError) {
    vexa::bo dst = deviceBuffer("....");
    // The "gone" buffer is a temporary that is released when this statement ends, before the run
    // executes. Its address stays in argument 3 and no longer resolves.
    vexa::run byAddress = addressRun(QxeProgram().copy(3, 0, 4, 0, 4), {deviceBuffer("gone"), dst});
    std::string detail = failureOf(byAddress);
    // The address is not known to the test, so the text is only compared up to it; rfind from
    // position 0 asks whether the string starts that way.
    EXPECT_EQ(detail.rfind("op 0 (COPY): argument 3: no buffer at accelerator address 0x", 0), 0u) << detail;
    vexa::run byBuffer = programRun(QxeProgram().copy(3, 0, 4, 0, 4));
    uint64_t id = 0;
    {
        vexa::bo gone = deviceBuffer("gone");
        // Taken while the buffer still exists, because the message for an argument bound as a
        // buffer names its id and not an address.
        id = vexa::emu::id(gone);
        byBuffer.set_arg_at_index(3, gone);
    }
    byBuffer.set_arg_at_index(4, dst);
    EXPECT_EQ(failureOf(byBuffer), "op 0 (COPY): argument 3: its buffer " + std::to_string(id) + " is released");
    EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "....");
}

TEST_F(InterpreterTest, AMalformedInstructionStreamIsAnError) {
    const std::string txn = QxeProgram().copy(3, 0, 3, 1, 1).transactionBinary();
    const std::string stream = ostrel_test::instructionStream(txn);
    // Puts arbitrary bytes into an instruction buffer. The word count is always that of the intact
    // stream, so a failure comes from the damaged bytes and not from a mismatch in argument 2.
    // Without the upload the device copy has no stream, and its size reads as 0.
    auto withStream = [&](const std::string& bytes, bool upload) {
        vexa::bo instr(context, bytes.size(), vexa::bo_flag_instruction, kernel.group_id(1));
        instr.write(bytes.data(), bytes.size(), 0);
        if (upload) instr.sync(VEX_BO_SYNC_BO_TO_DEVICE, bytes.size(), 0);
        instructions.push_back(instr);
        vexa::run r(kernel);
        bindTransaction(r, instr, stream.size() / 4);
        return r;
    };
    std::string badOp = stream;
    badOp[0] = 1;
    std::string tooLong = stream;
    // Replaces just the lowest byte of the size field at byte 4, which is enough as long as adding
    // one does not carry into the next byte.
    tooLong[4] = static_cast<char>(stream.size() + 1);
    std::string badTotal = stream;
    // Byte 20 begins the transaction's own size, which has to agree with the size of the stream
    // around it.
    badTotal[20] = 0;
    const struct {
        const char* name;
        std::string bytes;
        bool upload;
        std::string detail;
    } cases[] = {
        {"not uploaded", stream, false,
         "instruction stream size 0 does not fit its buffer of " + std::to_string(stream.size()) + " bytes"},
        {"operation other than 0", badOp, true, "instruction stream operation 1 is not 0"},
        {"size beyond the buffer", tooLong, true,
         "instruction stream size " + std::to_string(stream.size() + 1) + " does not fit its buffer of " +
             std::to_string(stream.size()) + " bytes"},
        {"transaction size disagrees", badTotal, true,
         "transaction size 0 disagrees with stream size " + std::to_string(stream.size())},
        {"too short", stream.substr(0, 23), true, "instruction buffer of 23 bytes holds no stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(withStream(c.bytes, c.upload)), c.detail);
    }
    // A stream in a larger buffer is read up to its own size; bytes after it are ignored.
    vexa::bo b = deviceBuffer("ab");
    // The forty extra bytes enlarge the buffer but not the size recorded in the stream, and the
    // bound word count follows that recorded size too.
    vexa::run padded = withStream(stream + std::string(40, '\x07'), true);
    bindAddress(padded, 3, b);
    EXPECT_EQ(failureOf(padded), "");
    EXPECT_EQ(text(vexa::emu::device_bytes(b)), "aa");
    // A released instruction buffer.
    vexa::run orphan(kernel);
    // The instruction buffer is a temporary and is released before the run executes. The failure
    // concerns the buffer itself, so its missing content and the word count of 2 do not come into
    // play.
    bindTransaction(orphan, vexa::bo(context, 8, vexa::bo_flag_instruction, 17), 2);
    std::string detail = failureOf(orphan);
    EXPECT_NE(detail.find(" of argument 1 is released"), std::string::npos) << detail;
}

TEST_F(InterpreterTest, BytesAfterTheLastOpAreIgnored) {
    vexa::bo b = deviceBuffer("ab");
    // The op count stays at one, and it alone decides where the program ends. The two words behind
    // it would not be a valid op, and they are never read as one.
    EXPECT_EQ(failureOf(addressRun(QxeProgram().copy(3, 0, 3, 1, 1).word(0xDEAD).word(7), {b})), "");
    EXPECT_EQ(text(vexa::emu::device_bytes(b)), "aa");
}

// An address one past a buffer's last byte still names that buffer (an empty range at its end),
// and so does the address of a buffer of no bytes: ops of no bytes there run, and a byte more
// is outside the memory named, not a missing buffer.
TEST_F(InterpreterTest, AnEmptyRangeAtABuffersEndAndAZeroByteBufferResolve) {
    vexa::bo src = deviceBuffer(std::string(64, 's'));
    vexa::bo empty = deviceBuffer("");
    // One past the last of the 64 bytes. No byte can be read there, but the address still belongs
    // to src.
    const uint64_t end = acceleratorAddress(src) + 64;
    const uint64_t none = acceleratorAddress(empty);
    // Each address appears with a count of zero, which completes, and with a count of one, which
    // fails with "outside its 0 bytes" and not with a missing buffer. The packet rows reach the
    // same addresses through a field.
    const struct {
        const char* name;
        QxeProgram program;
        uint64_t address;  // argument 4: a raw address, or the packet field at offset 0
        bool packet;
        std::string detail;
    } cases[] = {
        {"no bytes from one past the end", QxeProgram().copy(4, 0, 3, 0, 0), end, false, ""},
        {"no bytes to one past the end", QxeProgram().copy(3, 0, 4, 0, 0), end, false, ""},
        {"no bytes from a zero-byte buffer", QxeProgram().copy(4, 0, 3, 0, 0), none, false, ""},
        {"no bytes added at one past the end", QxeProgram().addI8(4, 0, 4, 0, 3, 0, 0), end, false, ""},
        {"a byte from one past the end", QxeProgram().copy(4, 0, 3, 0, 1), end, false,
         "op 0 (COPY): argument 4: 1 bytes at offset 0 outside its 0 bytes"},
        {"a byte from a zero-byte buffer", QxeProgram().copy(4, 0, 3, 0, 1), none, false,
         "op 0 (COPY): argument 4: 1 bytes at offset 0 outside its 0 bytes"},
        {"a packet naming one past the end", QxeProgram().copyViaPacket(4, 0, 0, 3, 0, 0), end, true, ""},
        {"a packet naming a zero-byte buffer", QxeProgram().copyViaPacket(4, 0, 0, 3, 0, 0), none, true, ""},
        {"a packet naming a byte past the end", QxeProgram().copyViaPacket(4, 0, 0, 3, 0, 1), end, true,
         "op 0 (COPY_VIA_PACKET): packet address " + hexOf(end) + ": 1 bytes at offset 0 outside its 0 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexa::bo dst = deviceBuffer("....");
        vexa::run r = addressRun(c.program, {dst});
        // Declared outside the branch so that it lives until the run has executed. Inside it, the
        // packet would be released before failureOf is called.
        vexa::bo packet;
        if (c.packet) {
            packet = deviceBuffer(packetImage(32, {{0, c.address}}));
            bindAddress(r, 4, packet);
        } else {
            // Binds the bare eight bytes, since no buffer object stands for an address one past an
            // end.
            r.set_arg_at_index(4, &c.address, sizeof c.address);
        }
        EXPECT_EQ(failureOf(r), c.detail);
        EXPECT_EQ(text(vexa::emu::device_bytes(dst)), "....");
        EXPECT_EQ(text(vexa::emu::device_bytes(src)), std::string(64, 's'));
    }
}

}  // namespace
}  // namespace vexa_test
