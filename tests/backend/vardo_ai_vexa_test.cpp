/*
 * Exercises the construction, control packet patching and teardown of the vardo and tork backends
 * against the emulated vexa runtime. A test writes its input files to a temporary directory,
 * builds a probe on the fixture's device context, then compares the probe's members with the
 * emulator's record of buffers, runs and events. Tests that read the event log clear it first, so
 * that its counts belong to the construction under test. The release tests compare a liveObjects()
 * snapshot taken before construction with one taken after destruction or a throw. QEMU_TEST is
 * process-wide state that the constructor reads, so the fixture unsets it around each test.
 */
#include "backend/vardo_ai_vexa.h"

#include <gtest/gtest.h>
#include <vexa/emu.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/tork_vexa.h"
#include "backend_fixture.h"
#include "ostrelrt/exceptions.h"

namespace {

namespace emu = vexa::emu;
using ostrel_test::BackendTest;
using ostrel_test::binaryOfSize;
using ostrel_test::bytesOf;
using ostrel_test::instructionStream;
using ostrel_test::liveObjects;
using ostrel_test::TorkProbe;
using ostrel_test::VardoProbe;

// Both fields are 6 bytes wide, so they cover bytes 16 to 21 and 32 to 37. An image therefore
// needs at least 38 bytes, and a 37-byte one is used below as the largest size that must be
// refused.
constexpr const char* kPatchJson = R"({"offset_unit": "byte", "size_unit": "byte", "control_packet_patch": {
    "p0": {"offset": 16, "size": 6, "operation": "add", "name": "graph_ifm_ddr_0"},
    "p1": {"offset": 32, "size": 6, "operation": "add", "name": "coalesed_spills"}}})";

// Expected content of an argument position table, which holds one entry per subgraph.
std::vector<int32_t> repeat(int32_t value, std::size_t count) { return std::vector<int32_t>(count, value); }

// The kernel each run was made from, by the log of the runs' creation.
uint64_t kernelOf(const vexa::run& run) {
    // Events match on the id of the run object, and the first match wins. The lookup works only
    // while the run::run events are still in the log, so clear_events() has to come before the
    // construction and not after it.
    for (const emu::event& e : emu::events("run::run"))
        if (e.object == emu::id(run)) return e.target;
    // No creation event was found. The comparisons with a real kernel id then fail instead of
    // passing by accident.
    return 0;
}

class Construction : public BackendTest {
protected:
    // A QEMU_TEST value inherited from the shell would change no_timeout_, or make construction
    // throw, in tests that have nothing to do with it.
    void SetUp() override { unsetenv("QEMU_TEST"); }
    void TearDown() override { unsetenv("QEMU_TEST"); }

    // Writes ctrl_pkt0.bin of `size` bytes, each differing from its neighbours; returns its path.
    std::string controlPacket(std::size_t size = 64) {
        // The bytes are kept in image_ as well as on disk, so a test can compare against the
        // content without reading the file back. A later call replaces both.
        image_.assign(size, '\0');
        // Since 7 is odd, i * 7 gives 256 different low bytes before it repeats, so a 64-byte
        // image has no two equal bytes and a patch at a wrong offset shows up. It starts 0x5A,
        // 0x5D, 0x54.
        for (std::size_t i = 0; i < size; ++i) image_[i] = char(0x5A ^ (i * 7));
        return write("ctrl_pkt0.bin", image_);
    }
    std::unique_ptr<VardoProbe> vardo(const std::vector<std::string>& paths, const std::string& ctrlPkt,
                                      const std::string& patch, int sets) {
        // One external buffer path is passed per instruction file, because the backend keeps one
        // external buffer table per subgraph.
        return std::make_unique<VardoProbe>(paths, ctrlPkt, patch, sets, context(), externalBuffers(int(paths.size())));
    }

    // Content of the last ctrl_pkt0.bin that controlPacket() wrote; empty until it is called.
    std::string image_;
};

TEST_F(Construction, TransactionFlowMakesRunsRunlistsAndInstructionBuffers) {
    // The two files differ in size and content, so swapped subgraphs would fail the buffer checks
    // below.
    const std::string small = binaryOfSize(16, 3), large = binaryOfSize(1000, 9);
    const std::vector<std::string> paths = {write("a_ml_txn.bin", small), write("b_ml_txn.bin", large)};
    // Drops events from making the context and from earlier work, so that the sync count below
    // covers this construction alone.
    emu::clear_events();
    const auto backend = vardo(paths, "", "", 3);

    EXPECT_EQ(backend->device_context_, context());
    EXPECT_EQ(backend->kernel_, context()->kernel);
    EXPECT_EQ(backend->num_sets_, 3);
    EXPECT_EQ(backend->txn_count_, 2);
    EXPECT_EQ(backend->no_timeout_, 0);
    EXPECT_EQ(backend->elf_flow_, 0);
    EXPECT_EQ(backend->ctrl_elf_, 0);

    // One run per set and subgraph: 3 sets times 2 files make 6. At this point the runs have a
    // kernel but no arguments.
    ASSERT_EQ(backend->runs_.size(), 6u);
    for (const vexa::run& run : backend->runs_) {
        ASSERT_TRUE(run);
        EXPECT_EQ(kernelOf(run), emu::id(context()->kernel));
        EXPECT_TRUE(emu::run_args(run).empty());
    }
    ASSERT_EQ(backend->runlists_.size(), 3u);
    for (const vexa::runlist& list : backend->runlists_) EXPECT_TRUE(emu::runs_of(list).empty());
    // One inner list per set, each still empty after construction.
    EXPECT_EQ(backend->partition_runlists_, std::vector<std::vector<vexa::runlist>>(3));

    // Subgraph order; header {0, total + 8}, then the file; uploaded to the device.
    ASSERT_EQ(backend->instr_bos_.size(), 2u);
    // In the order of `paths`, so index t names the same subgraph here and in instr_bos_.
    const std::string files[] = {small, large};
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        const vexa::bo& bo = backend->instr_bos_[t];
        const emu::buffer_info info = emu::info(bo);
        EXPECT_EQ(info.kind, "context");
        EXPECT_EQ(info.flags, 0x1000000u);
        EXPECT_EQ(info.group, context()->kernel.group_id(1));
        // The 8 extra bytes are the header in front of the file: the 16-byte file gives a 24-byte
        // buffer and the 1000-byte file one of 1008.
        EXPECT_EQ(info.size, files[t].size() + 8);
        // The device side is compared as well as the host side. Correct host bytes alone would not
        // show that the filled buffer was uploaded.
        EXPECT_EQ(emu::device_bytes(bo), bytesOf(instructionStream(files[t])));
        EXPECT_EQ(emu::host_bytes(bo), bytesOf(instructionStream(files[t])));
    }
    // Two syncs for three sets show that an instruction buffer belongs to a subgraph and is shared
    // by the sets, and that it is uploaded once, whole, from offset 0.
    const std::vector<emu::event> syncs = emu::events("bo::sync");
    ASSERT_EQ(syncs.size(), 2u);
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(syncs[t].object, emu::id(backend->instr_bos_[t]));
        EXPECT_EQ(syncs[t].value, VEX_BO_SYNC_BO_TO_DEVICE);
        EXPECT_EQ(syncs[t].size, files[t].size() + 8);
        EXPECT_EQ(syncs[t].offset, 0u);
    }

    // In the transaction flow the positions run from 3 to 7 in the order weights, input, output,
    // control packet, spill, and are the same for both subgraphs.
    EXPECT_EQ(backend->wts_arg_idx_, repeat(3, 2));
    EXPECT_EQ(backend->ifm_arg_idx_, repeat(4, 2));
    EXPECT_EQ(backend->ofm_arg_idx_, repeat(5, 2));
    EXPECT_EQ(backend->ctrl_pkt_arg_idx_, repeat(6, 2));
    EXPECT_EQ(backend->spill_arg_idx_, repeat(7, 2));

    // Without ctrlPktPatch.json: no control packets, nothing read.
    EXPECT_EQ(backend->ctrl_pkt_enabled_, 0);
    EXPECT_EQ(backend->ctrl_pkt_size_, 0u);
    EXPECT_TRUE(backend->ctrl_pkts_.empty());
    EXPECT_TRUE(backend->ctrl_pkt_bos_.empty());
    EXPECT_TRUE(backend->elfs_.empty());
    EXPECT_TRUE(backend->elf_kernels_.empty());

    // One parsed table per subgraph. The member count of 2 comes from the fixture's external
    // buffer file.
    ASSERT_EQ(backend->ext_buffers_.size(), 2u);
    for (const auto& buffers : backend->ext_buffers_) {
        ASSERT_TRUE(buffers.IsObject());
        EXPECT_EQ(buffers.MemberCount(), 2u);
    }
}

TEST_F(Construction, ControlPacketsGiveEachSetAHostCopyAndADeviceBuffer) {
    const std::string image = controlPacket(64);
    const auto backend =
        vardo({write("a_ml_txn.bin", binaryOfSize(32))}, image, write("ctrlPktPatch.json", kPatchJson), 2);
    EXPECT_EQ(backend->ctrl_pkt_enabled_, 1);
    EXPECT_EQ(backend->ctrl_pkt_size_, 64u);
    ASSERT_EQ(backend->ctrl_pkt_patches_.size(), 2u);
    // Index 1 is "p1", so the patch records keep the order they have in the JSON.
    EXPECT_EQ(backend->ctrl_pkt_patches_[1].name, "coalesed_spills");
    EXPECT_EQ(backend->ctrl_pkt_image_, bytesOf(image_));
    ASSERT_EQ(backend->ctrl_pkts_.size(), 2u);
    // Nothing has been bound yet, so each set's copy still equals the file.
    for (const auto& copy : backend->ctrl_pkts_) EXPECT_EQ(copy, backend->ctrl_pkt_image_);
    ASSERT_EQ(backend->ctrl_pkt_bos_.size(), 2u);
    // The sets need separate buffers, since each one is patched with its own addresses.
    EXPECT_NE(backend->ctrl_pkt_bos_[0], backend->ctrl_pkt_bos_[1]);
    for (const vexa::bo& bo : backend->ctrl_pkt_bos_) {
        EXPECT_EQ(emu::info(bo).kind, "device");
        EXPECT_EQ(emu::info(bo).size, 64u);
    }
}

// Reads a 6-byte little-endian field; the bytes 01 02 00 00 00 00 give 0x0201. The caller must
// leave six bytes from `offset` within the image.
uint64_t field48(const std::vector<uint8_t>& image, std::size_t offset) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v |= uint64_t(image[offset + i]) << (8 * i);
    return v;
}

// Inverse of field48: stores the low 48 bits of `v`, lowest byte first, and drops the upper 16.
void setField48(std::vector<uint8_t>& image, std::size_t offset, uint64_t v) {
    for (int i = 0; i < 6; ++i) image[offset + i] = uint8_t(v >> (8 * i));
}

// Every binding patches the file's image afresh: rebinding a set, with the same buffers or
// others, never adds onto an earlier patch, and other sets keep their copies.
TEST_F(Construction, EachPatchStartsFromTheUnpatchedImage) {
    const std::string imagePath = controlPacket(64);
    const auto backend =
        vardo({write("a_ml_txn.bin", binaryOfSize(32))}, imagePath, write("ctrlPktPatch.json", kPatchJson), 2);
    const std::vector<uint8_t> file = bytesOf(image_);
    // Computes the wanted image independently of the backend, always from the file's bytes. The
    // input address is added as given, while the spill address gets a further 0x80000000: a spill
    // buffer at 0x1000 adds 0x80001000 to the field at offset 32. Sums are kept to 48 bits, the
    // width of the field.
    const auto expected = [&](uint64_t input, uint64_t spills) {
        std::vector<uint8_t> image = file;
        setField48(image, 16, (field48(file, 16) + input) & 0xFFFFFFFFFFFF);
        setField48(image, 32, (field48(file, 32) + spills + 0x80000000) & 0xFFFFFFFFFFFF);
        return image;
    };
    // The input address already includes the 0x80000000 that `expected` adds for spills but not
    // for inputs.
    const uint64_t input = 0x80000000 + 0x2000;
    // The second round repeats the same binding. If patches accumulated, the field at offset 16
    // would have grown by twice 0x80002000.
    for (int round = 0; round < 2; ++round) {
        backend->patch_control_packet({{"coalesed_spills", 0x1000}}, input, 0, 1);
        EXPECT_EQ(backend->ctrl_pkts_[1], expected(input, 0x1000));
    }
    // New addresses on a set that is already patched: the result must hold the new values alone,
    // with nothing left from the two rounds above.
    backend->patch_control_packet({{"coalesed_spills", 0x7000}}, input + 0x10000, 0, 1);
    EXPECT_EQ(backend->ctrl_pkts_[1], expected(input + 0x10000, 0x7000));
    // Only set 1 was bound, so set 0 and the pristine image that later patches start from must
    // still equal the file.
    EXPECT_EQ(backend->ctrl_pkts_[0], file);
    EXPECT_EQ(backend->ctrl_pkt_image_, file);
    // With two sets the valid indexes are 0 and 1, so 2 is the first one out of range.
    EXPECT_THROW(backend->patch_control_packet({}, 0, 0, 2), std::out_of_range);
}

// Bad control packet input is not fatal. The backend is still constructed, reports the reason
// where there is one, and leaves the control packet state as if none had been requested.
TEST_F(Construction, UnusableControlPacketInputsSwitchControlPacketsOff) {
    struct Case {
        const char* what;
        std::optional<std::string> patch;  // ctrlPktPatch.json content; nullopt: empty path
        std::optional<std::size_t> image;  // ctrl_pkt0.bin size; nullopt: a path that does not exist
        // Exact text expected on stderr and on stdout. The two are checked separately because the
        // message about zero records goes to stdout and the others go to stderr.
        std::string err, out;
    };
    // The directory "absent" is never created, so opening this path fails whatever other cases
    // have written.
    const std::string missing = (dir_.path() / "absent" / "ctrl_pkt0.bin").string();
    // The "no records" document also lacks the unit fields and still gets as far as the record
    // count, so a missing unit is not treated as a wrong one. In the last case "p1" ends at 32 + 6
    // = 38, one byte past a 37-byte image.
    const std::vector<Case> cases = {
        {"no patch file", std::nullopt, 64, "", ""},
        {"units other than bytes", R"({"offset_unit": "word", "control_packet_patch": {"a": {"name": "x"}}})", 64,
         "Only offset_unit = byte is supported\n", ""},
        {"no records", R"({"control_packet_patch": {}})", 64, "", "[Error] Num packets for patch = 0!!!\n"},
        {"malformed", "{", 64, "JSON parsing errorMissing a name for object member.", ""},
        {"image missing", kPatchJson, std::nullopt,
         "[Error] File path invalid! path: " + missing + "\n[Error] Control packet " + missing +
             " not readable! Control packets disabled.\n",
         ""},
        {"field past the image", kPatchJson, 37,
         "[Error] Control packet patch coalesed_spills at offset 32 reaches past the 37-byte control packet! "
         "Control packets disabled.\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string patchPath = c.patch ? write("ctrlPktPatch.json", *c.patch) : "";
        const std::string imagePath = c.image ? controlPacket(*c.image) : missing;
        // Capturing starts after the input files are written and ends right after construction, so
        // the compared text is the constructor's output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto backend = vardo({write("a_ml_txn.bin", binaryOfSize(32))}, imagePath, patchPath, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(backend->ctrl_pkt_enabled_, 0);
        EXPECT_EQ(backend->ctrl_pkt_size_, 0u);
        EXPECT_TRUE(backend->ctrl_pkts_.empty());
        EXPECT_TRUE(backend->ctrl_pkt_bos_.empty());
        // Even set 0 is out of range here, because no per-set copies exist once control packets
        // are off.
        EXPECT_THROW(backend->patch_control_packet({}, 0, 0, 0), std::out_of_range);
    }
}

// With ELF files each file gets its own module and kernel, the runs use those kernels instead of
// the context's, and no instruction buffers are made.
TEST_F(Construction, ElfFlowMakesOneKernelPerFileAndNoInstructionBuffers) {
    struct Case {
        const char* second;
        // With ctrl.elf the control packet moves to position 3 and pushes weights, input and
        // output up by one to 4, 5 and 6. The spill position is 7 either way.
        std::vector<int32_t> positions;  // weights, input, output, control packet, spill
        uint8_t ctrlElf;
    };
    // The second file has the same content in both cases, so its name alone decides ctrl_elf_.
    for (const Case& c : {Case{"ctrl.elf", {4, 5, 6, 3, 7}, 1}, Case{"b.elf", {3, 4, 5, 6, 7}, 0}}) {
        SCOPED_TRACE(c.second);
        const std::vector<std::string> paths = {write("elf/a.elf", ostrel_test::elfFile("first")),
                                                write(std::string("elf/") + c.second, ostrel_test::elfFile("second"))};
        // A usable patch file and control packet are passed on purpose: the ELF flow has to ignore
        // them without a message, leaving control packets off.
        const std::string patch = write("ctrlPktPatch.json", kPatchJson);
        const std::string imagePath = controlPacket(64);
        // Without this, the second case would also count the kernels made by the first.
        emu::clear_events();
        testing::internal::CaptureStderr();
        const auto backend = vardo(paths, imagePath, patch, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(backend->elf_flow_, 1);
        EXPECT_EQ(backend->ctrl_elf_, c.ctrlElf);
        EXPECT_TRUE(backend->instr_bos_.empty());
        EXPECT_EQ(backend->ctrl_pkt_enabled_, 0);
        EXPECT_TRUE(backend->ctrl_pkt_patches_.empty());
        EXPECT_TRUE(backend->ctrl_pkt_bos_.empty());
        ASSERT_EQ(backend->elfs_.size(), 2u);
        ASSERT_EQ(backend->modules_.size(), 2u);
        ASSERT_EQ(backend->elf_kernels_.size(), 2u);
        const std::vector<emu::event> kernels = emu::events("ext::kernel::kernel");
        ASSERT_EQ(kernels.size(), 2u);
        ASSERT_EQ(backend->runs_.size(), 4u);
        for (int s = 0; s < 2; ++s) {
            for (int t = 0; t < 2; ++t) {
                SCOPED_TRACE(s * 2 + t);
                // Runs are stored set by set: index s * 2 + t, so run 3 is set 1, subgraph 1, and
                // must come from the second file's kernel.
                EXPECT_EQ(kernelOf(backend->runs_[s * 2 + t]), emu::id(backend->elf_kernels_[t]));
                EXPECT_EQ(kernels[t].object, emu::id(backend->elf_kernels_[t]));
                EXPECT_EQ(kernels[t].target, emu::id(context()->hwContext));
                // For this event the emulator's value field carries the id of the module the
                // kernel was made from, which ties kernel t to file t.
                EXPECT_EQ(uint64_t(kernels[t].value), emu::id(backend->modules_[t]));
                EXPECT_EQ(kernels[t].text, "KPX");
            }
        }
        // Same order as Case::positions, so index k picks matching entries in the loop below.
        const std::vector<std::vector<int32_t>> tables = {backend->wts_arg_idx_, backend->ifm_arg_idx_,
                                                          backend->ofm_arg_idx_, backend->ctrl_pkt_arg_idx_,
                                                          backend->spill_arg_idx_};
        // Both subgraphs share the positions, even though only the second file can be ctrl.elf.
        for (std::size_t k = 0; k < tables.size(); ++k) EXPECT_EQ(tables[k], repeat(c.positions[k], 2)) << k;
    }
}

// The tork variant numbers weights, input, output and spill from 0 to 3 with no gap for a control
// packet. The control packet table still holds 6, but no control packet buffers exist.
TEST_F(Construction, TorkStartsItsPositionsAtZeroWithoutControlPackets) {
    const std::string binary = binaryOfSize(48);
    TorkProbe backend({write("a_ml_txn.bin", binary)}, 2, context(), externalBuffers(1));
    EXPECT_EQ(backend.wts_arg_idx_, repeat(0, 1));
    EXPECT_EQ(backend.ifm_arg_idx_, repeat(1, 1));
    EXPECT_EQ(backend.ofm_arg_idx_, repeat(2, 1));
    EXPECT_EQ(backend.spill_arg_idx_, repeat(3, 1));
    EXPECT_EQ(backend.ctrl_pkt_arg_idx_, repeat(6, 1));
    EXPECT_EQ(backend.ctrl_pkt_enabled_, 0);
    EXPECT_TRUE(backend.ctrl_pkt_bos_.empty());
    // Two sets of one subgraph.
    EXPECT_EQ(backend.runs_.size(), 2u);
    ASSERT_EQ(backend.instr_bos_.size(), 1u);
    EXPECT_EQ(emu::device_bytes(backend.instr_bos_[0]), bytesOf(instructionStream(binary)));
}

TEST_F(Construction, QemuTestOneMeansNoTimeout) {
    const std::string path = write("a_ml_txn.bin", binaryOfSize(16));
    struct Case {
        const char* value;  // null: unset
        uint8_t noTimeout;
        const char* error;
    };
    // The value is parsed as an int and compared with 1, so "0" and "2" parse but leave the
    // timeout on. 4294967296 is 2 to the power 32, too large for a 32-bit int, and fails with a
    // different message than text that is no number.
    for (const Case c :
         {Case{nullptr, 0, nullptr}, Case{"1", 1, nullptr}, Case{"0", 0, nullptr}, Case{"2", 0, nullptr},
          Case{"abc", 0, "invalid stoi argument"}, Case{"4294967296", 0, "stoi argument out of range"}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("QEMU_TEST", c.value, 1);
        else
            unsetenv("QEMU_TEST");
        (void)context();
        // Taken after context() has run, so the objects belonging to the context are part of the
        // baseline and do not look like leaks.
        const std::string before = liveObjects();
        if (!c.error) {
            // The backend is a temporary that is destroyed at the end of this statement, so
            // nothing carries over to the next case.
            EXPECT_EQ(vardo({path}, "", "", 1)->no_timeout_, c.noTimeout);
            continue;
        }
        try {
            vardo({path}, "", "", 1);
            // FAIL returns from the test function, so the remaining cases are skipped once one of
            // them constructs when it should throw.
            FAIL();
        } catch (const std::logic_error& e) {  // invalid_argument or out_of_range
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(liveObjects(), before);
    }
}

TEST_F(Construction, ExternalBufferFileVariants) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nullopt: no file
        const char* error;                   // null: constructs
        // Whether the subgraph's entry ends up as a JSON object; otherwise it must be null.
        bool object;
    };
    // A document that parses but has no external_buffers object is accepted and leaves a null
    // entry. An empty external_buffers object, unparsable text and a missing file stop
    // construction. The text for the missing file includes where in the source it is thrown, so it
    // has to be updated when that statement moves.
    const std::vector<Case> cases = {
        {"entries", std::string(ostrel_test::kExternalBuffers), nullptr, true},
        {"no external_buffers", std::string(R"({"other": {}})"), nullptr, false},
        {"external_buffers an array", std::string(R"({"external_buffers": [{"vexa_id": 1}]})"), nullptr, false},
        {"external_buffers a number", std::string(R"({"external_buffers": 3})"), nullptr, false},
        {"root an array", std::string(R"([1, 2])"), nullptr, false},
        {"empty object", std::string(R"({"external_buffers": {}})"), "[Error] Number of external buffers found = 0!!!",
         false},
        {"empty file", std::string(), "Error reading external_buffer_id.json1", false},
        {"unterminated string", std::string(R"({"external_buffers)"), "Error reading external_buffer_id.json11", false},
        {"missing", std::nullopt, "src/backend/vardo_ai_vexa.cpp:121: ERROR!  external_buffer_id.json not found!",
         false},
    };
    const std::string txn = write("a_ml_txn.bin", binaryOfSize(16));
    (void)context();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second subgraph's file is the one under test: every path is read.
        std::vector<std::string> paths = externalBuffers(1);
        // The fallback path lies in a directory that is not created, so a file written by an
        // earlier case cannot be picked up instead.
        paths.push_back(c.content ? write("1/external_buffer_id.json", *c.content)
                                  : (dir_.path() / "none" / "external_buffer_id.json").string());
        const std::string before = liveObjects();
        if (!c.error) {
            VardoProbe backend({txn, txn}, "", "", 1, context(), paths);
            ASSERT_EQ(backend.ext_buffers_.size(), 2u);
            // The first subgraph's valid file must be unaffected by whatever the second one holds.
            EXPECT_TRUE(backend.ext_buffers_[0].IsObject());
            EXPECT_EQ(backend.ext_buffers_[1].IsObject(), c.object);
            EXPECT_EQ(backend.ext_buffers_[1].IsNull(), !c.object);
            continue;
        }
        try {
            VardoProbe backend({txn, txn}, "", "", 1, context(), paths);
            FAIL();
        } catch (const ostrelrt::OstrelRTException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
            // This exception type is reserved for the missing file; a case with content that lands
            // here has failed in the wrong way.
            EXPECT_FALSE(c.content);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(liveObjects(), before);
    }
}

TEST_F(Construction, UnreadableTransactionBinaryFailsAndReleasesWhatWasMade) {
    const std::string good = write("a_ml_txn.bin", binaryOfSize(64));
    const std::string missing = (dir_.path() / "b_ml_txn.bin").string();
    // The first 40 bytes of a 64-byte binary, so the file opens and starts correctly but ends too
    // early.
    const std::string truncated = write("c_ml_txn.bin", binaryOfSize(64).substr(0, 40));
    (void)context();
    for (const std::string& bad : {missing, truncated}) {
        SCOPED_TRACE(bad);
        const std::string before = liveObjects();
        try {
            // The readable file comes first, so the failure is met at the second subgraph. The
            // message must name the bad path, not the first one.
            vardo({good, bad}, "", "", 2);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Transaction Binary " + bad + " not valid!");
        }
        EXPECT_EQ(liveObjects(), before);
    }
}

// One ELF file next to a transaction binary: the backend runs a single flow for its subgraphs, so
// the mix is rejected at construction.
TEST_F(Construction, MixedInstructionStreamsAreRefused) {
    const std::vector<std::string> paths = {write("a.elf", ostrel_test::elfFile("")),
                                            write("b_ml_txn.bin", binaryOfSize(16))};
    EXPECT_THROW(vardo(paths, "", "", 1), std::invalid_argument);
}

// Destroying either class through a vardo_ai_vexa pointer releases every runtime object; the
// device context's own objects stay.
TEST_F(Construction, TeardownReleasesEverything) {
    const std::string txn = write("a_ml_txn.bin", binaryOfSize(128));
    const std::string patch = write("ctrlPktPatch.json", kPatchJson);
    const std::string image = controlPacket(64);
    const std::vector<std::string> elfs = {write("e/a.elf", ostrel_test::elfFile("a")),
                                           write("e/ctrl.elf", ostrel_test::elfFile("c"))};
    (void)context();
    const std::string before = liveObjects();
    // The base pointer is deliberate: deleting a tork_vexa through it is defined only while the
    // base class has a virtual destructor.
    std::unique_ptr<ostrelrt::vardo_ai_vexa> backend;

    backend = std::make_unique<ostrelrt::vardo_ai_vexa>(std::vector<std::string>{txn, txn}, image, patch, 3, context(),
                                                        externalBuffers(2));
    // Shows that the snapshot does see the backend's objects. Without it, the equality after
    // reset() would also hold if nothing had been tracked.
    EXPECT_NE(liveObjects(), before);
    backend.reset();
    EXPECT_EQ(liveObjects(), before);

    backend = std::make_unique<ostrelrt::vardo_ai_vexa>(elfs, "", "", 2, context(), externalBuffers(2));
    backend.reset();
    EXPECT_EQ(liveObjects(), before);

    backend = std::make_unique<ostrelrt::tork_vexa>(std::vector<std::string>{txn}, 4, context(), externalBuffers(1));
    EXPECT_NE(liveObjects(), before);
    backend.reset();
    EXPECT_EQ(liveObjects(), before);
    // The context is shared and outlives the backends, so their teardown must leave its hardware
    // context open.
    EXPECT_TRUE(context()->hwContext);
}

// A runtime failure at any step of construction releases what the steps before it made.
TEST_F(Construction, RuntimeFailuresDuringConstructionReleaseEverything) {
    const std::string txn = write("a_ml_txn.bin", binaryOfSize(128));
    const std::string patch = write("ctrlPktPatch.json", kPatchJson);
    const std::string image = controlPacket(64);
    const std::vector<std::string> elfs = {write("e/a.elf", ostrel_test::elfFile("a")),
                                           write("e/b.elf", ostrel_test::elfFile("b"))};
    (void)context();
    const std::string before = liveObjects();
    // `op` names the runtime call that fails, and `elfFlow` picks the file set whose construction
    // reaches it. run::run is listed for both flows, since the objects made before it differ.
    struct Case {
        const char* op;
        bool elfFlow;
    };
    // Each op fails at its second call, after the first has made something.
    for (const Case c : {Case{"runlist::runlist", false}, Case{"bo::bo", false}, Case{"bo::sync", false},
                         Case{"run::run", false}, Case{"ext::bo::bo", false}, Case{"elf::elf", true},
                         Case{"module::module", true}, Case{"ext::kernel::kernel", true}, Case{"run::run", true}}) {
        SCOPED_TRACE(c.op);
        // The last argument is the number of calls let through first. Two files and three sets
        // ensure that each listed operation is called at least twice.
        emu::inject_exception(c.op, std::string("injected ") + c.op, 1);
        try {
            if (c.elfFlow)
                vardo(elfs, "", "", 3);
            else
                vardo({txn, txn}, image, patch, 3);
            FAIL();
        } catch (const std::runtime_error& e) {
            // The text must be the injected one, which proves that the failure came from the
            // chosen operation and reached the caller unchanged.
            EXPECT_EQ(std::string(e.what()), std::string("injected ") + c.op);
        }
        EXPECT_EQ(liveObjects(), before);
    }
}

}  // namespace
