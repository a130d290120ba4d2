/*
 * Checks what a run is built on: containers, devices, hardware contexts, kernels, ELF files and
 * modules, and the runtime's ini settings. A container must be registered on a device before its
 * UUID can open a context there, and a kernel needs a context; the fixture has done all this, so
 * the tests add second objects beside its own. Failures are compared by their full message, and
 * lifetimes through the emulator's counts of live objects.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "accelerator_fixture.h"

namespace vexa_test {
namespace {

using ContainerTest = Accelerator;

// Turns the outcome of a call into a string, so that a call which wrongly succeeds shows up as a
// mismatch with "no exception". Exceptions that do not derive from std::runtime_error pass through
// and fail the test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST_F(ContainerTest, ContainersThatCannotBeReadFail) {
    std::string missing = (dir.path() / "missing.vexbin").string();
    std::string empty = dir.write("empty.vexbin", "").string();
    // The braces matter: with parentheses, the statement would declare a new variable named
    // missing instead of constructing a container from the path.
    EXPECT_EQ(failureOf([&] { vexa::vexbin{missing}; }), "vexa::vexbin::vexbin: cannot open " + missing);
    EXPECT_EQ(failureOf([&] { vexa::vexbin{empty}; }), "vexa::vexbin::vexbin: empty container " + empty);
    EXPECT_EQ(failureOf([] { vexa::vexbin{""}; }), "vexa::vexbin::vexbin: empty path");
    // A directory exists, so it gets a different message from a path that is absent.
    EXPECT_EQ(failureOf([&] { vexa::vexbin{dir.path().string()}; }),
              "vexa::vexbin::vexbin: cannot read " + dir.path().string());
}

// A device never ends: the runtime reads only regular files, each by its size.
TEST_F(ContainerTest, ContainersThatAreNotRegularFilesFail) {
    // This path hides the fixture's device of the same name within the test.
    const std::string device = (dir.path() / "zero.vexbin").string();
    std::filesystem::create_symlink("/dev/zero", device);
    EXPECT_EQ(failureOf([&] { vexa::vexbin{device}; }), "vexa::vexbin::vexbin: cannot read " + device);
    const std::string elf = (dir.path() / "zero.elf").string();
    std::filesystem::create_symlink("/dev/zero", elf);
    EXPECT_EQ(failureOf([&] { vexa::elf{elf}; }), "vexa::elf::elf: cannot read " + elf);
}

TEST_F(ContainerTest, TheUuidIsADigestOfTheBytes) {
    // Same bytes under another name and directory: the path has no part in the UUID.
    vexa::vexbin same(dir.write("copy/other-name.vexbin", "container bytes").string());
    vexa::vexbin differs(dir.write("b.vexbin", "container bytez").string());
    EXPECT_EQ(same.get_uuid(), container.get_uuid());
    EXPECT_NE(differs.get_uuid(), container.get_uuid());
    EXPECT_NE(container.get_uuid(), vexa::uuid());
    // 32 hexadecimal digits for 128 bits, without separators.
    EXPECT_EQ(container.get_uuid().to_string().size(), 32u);
    // The 128-bit FNV-1a digest of one byte "a".
    vexa::vexbin a(dir.write("a.vexbin", "a").string());
    EXPECT_EQ(a.get_uuid().to_string(), "d228cb696f1a8caf78912b704e4a8964");
}

TEST_F(ContainerTest, AContextNeedsAUuidRegisteredOnItsDevice) {
    vexa::vexbin other(dir.write("other.vexbin", "other").string());
    EXPECT_EQ(failureOf([&] { vexa::hw_context(device, other.get_uuid(), {}); }),
              "vexa::hw_context::hw_context: container " + other.get_uuid().to_string() +
                  " is not registered on this device");
    vexa::device secondOpen(0);
    // Registration belongs to one opened device object. This second opening of device 0 does not
    // know the container that the fixture registered on the first.
    EXPECT_THROW(vexa::hw_context(secondOpen, container.get_uuid(), {}), std::runtime_error);
    EXPECT_EQ(secondOpen.register_vexbin(other), other.get_uuid());
    EXPECT_EQ(secondOpen.register_vexbin(other), other.get_uuid());  // twice is harmless
    // One entry after two registrations, and none for the fixture's container.
    EXPECT_EQ(vexa::emu::registered_uuids(secondOpen), std::vector<vexa::uuid>{other.get_uuid()});
    vexa::hw_context made(secondOpen, other.get_uuid(), {{"gops", 7}});
    EXPECT_EQ(vexa::emu::context_uuid(made), other.get_uuid());
}

TEST_F(ContainerTest, TheContextKeepsItsQosMap) {
    std::map<std::string, uint32_t> qos = {{"priority", 384}, {"gops", 1}, {"latency", 2000}, {"anything", 9}};
    vexa::hw_context made(device, container.get_uuid(), qos);
    // Changes the caller's map after the context was made; the context must still report 384.
    qos["priority"] = 1;
    EXPECT_EQ(vexa::emu::qos(made),
              (std::map<std::string, uint32_t>{{"priority", 384}, {"gops", 1}, {"latency", 2000}, {"anything", 9}}));
    EXPECT_EQ(vexa::emu::qos(context), (std::map<std::string, uint32_t>{{"priority", 512}}));
}

TEST_F(ContainerTest, OnlyDeviceZeroExists) {
    EXPECT_EQ(failureOf([] { vexa::device{1}; }), "vexa::device::device: no device at index 1");
    // The one device is the fixture's; the failed opening leaves none behind.
    EXPECT_EQ(vexa::emu::live().devices, 1u);
}

TEST_F(ContainerTest, KernelsNeedANameAndHaveOneMemoryGroupPerArgument) {
    EXPECT_EQ(failureOf([&] { vexa::kernel(context, ""); }), "vexa::kernel::kernel: empty kernel name");
    // The group is 16 plus the argument's index, so arguments 0 to 63 give 16 to 79.
    EXPECT_EQ(kernel.group_id(0), 16);
    EXPECT_EQ(kernel.group_id(1), 17);
    EXPECT_EQ(kernel.group_id(63), 79);
    EXPECT_EQ(failureOf([&] { kernel.group_id(64); }), "vexa::kernel::group_id: argument 64 out of 0..63");
    EXPECT_EQ(failureOf([&] { kernel.group_id(-1); }), "vexa::kernel::group_id: argument -1 out of 0..63");
    EXPECT_EQ(vexa::emu::kernel_name(vexa::run(vexa::kernel(context, "other"))), "other");
}

TEST_F(ContainerTest, ElfFilesMustStartWithTheElfMagic) {
    std::string good = dir.write("a.elf", ostrel_test::elfFile("")).string();
    // The literal is split because a hexadecimal escape takes every hex digit that follows, and
    // "E" is one. The file holds three bytes, one fewer than the ELF magic.
    std::string shortFile = dir.write("short.elf",
                                      "\x7f"
                                      "EL")
                                .string();
    // Long enough, but the fourth byte is "G" where the magic has "F".
    std::string wrong = dir.write("wrong.elf",
                                  "\x7f"
                                  "ELG program")
                            .string();
    std::string missing = (dir.path() / "none.elf").string();
    vexa::elf file(good);
    vexa::module code(file);
    vexa::ext::kernel k(context, code, "KPX");
    EXPECT_EQ(k.group_id(2), 18);
    EXPECT_EQ(vexa::emu::kernel_name(vexa::run(k)), "KPX");
    EXPECT_EQ(failureOf([&] { vexa::elf{shortFile}; }), "vexa::elf::elf: " + shortFile + " is not an ELF file");
    EXPECT_EQ(failureOf([&] { vexa::elf{wrong}; }), "vexa::elf::elf: " + wrong + " is not an ELF file");
    EXPECT_EQ(failureOf([&] { vexa::elf{missing}; }), "vexa::elf::elf: cannot open " + missing);
    EXPECT_EQ(failureOf([&] { vexa::ext::kernel(context, code, ""); }), "vexa::ext::kernel::kernel: empty kernel name");
}

TEST_F(ContainerTest, ModulesAndKernelsKeepWhatTheyWereMadeFrom) {
    const auto base = vexa::emu::live();
    // Later counts are compared with this one, since the fixture's own kernel is already live.
    vexa::run r;
    {
        vexa::elf file(dir.write("k.elf", ostrel_test::elfFile("")).string());
        vexa::ext::kernel k(context, vexa::module(file), "KPX");
        // The run is all that outlives this block, so it alone must keep the kernel, the module
        // and the ELF file alive.
        r = vexa::run(k);
    }
    auto held = vexa::emu::live();
    EXPECT_EQ(held.elfs, base.elfs + 1);
    EXPECT_EQ(held.modules, base.modules + 1);
    EXPECT_EQ(held.kernels, base.kernels + 1);
    // Assigning an empty run drops the last holder, which must release the whole chain.
    r = vexa::run();
    EXPECT_EQ(vexa::emu::live().elfs, base.elfs);
    EXPECT_EQ(vexa::emu::live().kernels, base.kernels);
}

// A plain test without the fixture, so it resets the emulator and turns on the event log itself.
TEST(IniSet, SettingsAreRecordedAndLogged) {
    vexa::emu::reset();
    vexa::emu::set_event_log(true);
    vexa::ini::set("Debug.ml_timeline", "true");
    // The second value replaces the first in the settings, but the log keeps both calls: two
    // settings, three events.
    vexa::ini::set("Debug.ml_timeline", "false");
    vexa::ini::set("Other", "1");
    EXPECT_EQ(vexa::emu::ini_settings(),
              (std::map<std::string, std::string>{{"Debug.ml_timeline", "false"}, {"Other", "1"}}));
    auto logged = vexa::emu::events("ini::set");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].text, "Debug.ml_timeline=true");
    EXPECT_THROW(vexa::ini::set("", "x"), std::runtime_error);
}

}  // namespace
}  // namespace vexa_test
