#include "backend/ctrl_pkt_patch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace {

using ostrel_test::TempDir;
using ostrelrt::ctrl_pkt_patch;

struct Parsed {
    int result;
    std::vector<ctrl_pkt_patch> patches;
    std::string out, err;
};

// Parses `content` (no file at all when nullopt) into a vector that already holds one record.
Parsed parse(const std::optional<std::string>& content, const std::string& path = "") {
    TempDir dir;
    std::string file = path;
    // The engaged optional decides, not the length of the text: content "" still creates an empty
    // file, while nullopt leaves whatever path names.
    if (content) file = dir.write("ctrlPktPatch.json", *content).string();
    Parsed p;
    p.patches.push_back({1, 2, "old", "kept"});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.result = ostrelrt::parse_ctrl_pkt_patch(file, &p.patches);
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

TEST(ParseCtrlPktPatch, FailuresReportOnTheirStreamAndLeaveTheVector) {
    struct Case {
        const char* what;
        std::optional<std::string> content;
        std::string path;
        std::string err, out;
    };
    const std::string notObject = "control_packet_patch key not found or not an object.\n";
    const std::vector<Case> cases = {
        {"empty path", std::nullopt, "", "", ""},
        {"missing file", std::nullopt, "/nonexistent/ctrlPktPatch.json", "", ""},
        {"empty file", "", "", "JSON parsing errorThe document is empty.", ""},
        {"truncated", "{", "", "JSON parsing errorMissing a name for object member.", ""},
        {"trailing value", "{} 1", "", "JSON parsing errorThe document root must not be followed by other values.", ""},
        {"offset_unit word", R"({"offset_unit": "word", "control_packet_patch": {"a": {"name": "x"}}})", "",
         "Only offset_unit = byte is supported\n", ""},
        {"offset_unit number", R"({"offset_unit": 1, "control_packet_patch": {"a": {"name": "x"}}})", "",
         "Only offset_unit = byte is supported\n", ""},
        {"size_unit word", R"({"offset_unit": "byte", "size_unit": "word", "control_packet_patch": {}})", "",
         "Only size_unit = byte is supported\n", ""},
        {"no patch object", R"({"offset_unit": "byte"})", "", notObject, ""},
        {"patch array", R"({"control_packet_patch": []})", "", notObject, ""},
        {"root array", R"([{"control_packet_patch": {}}])", "", notObject, ""},
        {"root string", R"("control_packet_patch")", "", notObject, ""},
        {"no records", R"({"control_packet_patch": {}})", "", "", "[Error] Num packets for patch = 0!!!\n"},
        {"record without name", R"({"control_packet_patch": {"p0": {"name": "a_ifm_ddr"}, "p1": {"offset": 4}}})", "",
         "control_packet_patch entry p1 has no string name.\n", ""},
        {"record name a number", R"({"control_packet_patch": {"p0": {"name": 7}}})", "",
         "control_packet_patch entry p0 has no string name.\n", ""},
        {"record not an object", R"({"control_packet_patch": {"p0": 16}})", "",
         "control_packet_patch entry p0 has no string name.\n", ""},
        // A field at a guessed offset would patch bytes 0-5 of the packet.
        {"offset a string", R"({"control_packet_patch": {"p0": {"name": "a"}, "p1": {"offset": "16", "name": "b"}}})",
         "", "control_packet_patch entry p1 has no unsigned integer offset.\n", ""},
        {"offset negative", R"({"control_packet_patch": {"p0": {"offset": -8, "name": "a"}}})", "",
         "control_packet_patch entry p0 has no unsigned integer offset.\n", ""},
        {"offset fractional", R"({"control_packet_patch": {"p0": {"offset": 24.0, "name": "a"}}})", "",
         "control_packet_patch entry p0 has no unsigned integer offset.\n", ""},
        {"offset null", R"({"control_packet_patch": {"p0": {"offset": null, "name": "a"}}})", "",
         "control_packet_patch entry p0 has no unsigned integer offset.\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed p = parse(c.content, c.path);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out, c.out);
        ASSERT_EQ(p.patches.size(), 1u);
        EXPECT_EQ(p.patches[0].name, "kept");
    }
}

TEST(ParseCtrlPktPatch, RecordsAreAppendedInFileOrder) {
    // Key z stands before a, so a parser that sorted by key would swap the two records.
    const Parsed p = parse(R"({"offset_unit": "byte", "size_unit": "byte", "control_packet_patch": {
        "z": {"offset": 16, "size": 6, "operation": "add", "name": "graph_ifm_ddr_0"},
        "a": {"offset": 4294967296, "size": 48, "operation": "add", "name": "coalesed_spills"}}})");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.err + p.out, "");
    ASSERT_EQ(p.patches.size(), 3u);
    EXPECT_EQ(p.patches[1].offset, 16u);
    EXPECT_EQ(p.patches[1].size, 6u);
    EXPECT_EQ(p.patches[1].operation, "add");
    EXPECT_EQ(p.patches[1].name, "graph_ifm_ddr_0");
    // 4294967296 is 2^32, so an offset cut to 32 bits would read 0.
    EXPECT_EQ(p.patches[2].offset, uint64_t(1) << 32);
    EXPECT_EQ(p.patches[2].name, "coalesed_spills");
}

// Without the units the file is accepted; an absent offset reads as 0, an absent or wrongly
// typed size (which is not used) as 0 and an absent or wrongly typed operation as empty.
TEST(ParseCtrlPktPatch, MissingOrWronglyTypedFieldsReadAsAbsent) {
    const Parsed p = parse(R"({"control_packet_patch": {
        "a": {"name": "n0"},
        "b": {"size": -6, "operation": 3, "name": "n1"},
        "c": {"offset": 0, "size": true, "name": "n2"}}})");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.err + p.out, "");
    ASSERT_EQ(p.patches.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.patches[i].offset, 0u);
        EXPECT_EQ(p.patches[i].size, 0u);
        EXPECT_EQ(p.patches[i].operation, "");
        EXPECT_EQ(p.patches[i].name, "n" + std::to_string(i - 1));
    }
}

}  // namespace
