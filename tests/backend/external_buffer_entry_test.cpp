#include "backend/external_buffer_entry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostrelrt::buffer_kind;
using ostrelrt::external_buffer_kind;

ostrelrt::json::Document parse(const std::string& text) {
    ostrelrt::json::Document d;
    d.Parse(text.c_str());
    // A fatal gtest assertion needs a function returning void, so this one records the failure and
    // goes on.
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

TEST(ExternalBufferEntry, KindIsTheFirstRowWhoseNameTestHolds) {
    // Where a name fits several kinds, the order of the rows decides, not the order within the
    // name: "ofm_ddr_0_and_ifm_ddr_0" is input, "wts_ddr_spill" is weights, and spill wins over
    // the control packet.
    const struct {
        const char* name;
        std::optional<buffer_kind> vardo;  // with the control-packet row
        std::optional<buffer_kind> tork;   // without it
    } cases[] = {
        {"graph_ifm_ddr_0", buffer_kind::input, buffer_kind::input},
        {"graph_ofm_ddr_1", buffer_kind::output, buffer_kind::output},
        {"ofm_ddr_0_and_ifm_ddr_0", buffer_kind::input, buffer_kind::input},
        {"wts_ddr", buffer_kind::weights, buffer_kind::weights},
        {"coalesed_weights", buffer_kind::weights, buffer_kind::weights},
        {"coalesed_spills", buffer_kind::spill, buffer_kind::spill},
        {"spill_ddr_0", buffer_kind::spill, buffer_kind::spill},
        {"wts_ddr_spill", buffer_kind::weights, buffer_kind::weights},
        {"runtime_control_packet", buffer_kind::ctrl_pkt, std::nullopt},
        {"spill_runtime_control_packet", buffer_kind::spill, buffer_kind::spill},
        {"IFM_DDR", std::nullopt, std::nullopt},  // case-sensitive
        {"wts_ext_ddr_0", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(external_buffer_kind(c.name, true), c.vardo);
        EXPECT_EQ(external_buffer_kind(c.name, false), c.tork);
    }
}

TEST(ExternalBufferEntry, VexaIdMustBeAnUnsignedIntegerThatFitsAPosition) {
    const std::string message = "[Error] vexa_id field not specified in external_buffer_id.json";
    for (const char* entry : {R"({"name": "a"})", R"({"vexa_id": -1, "name": "a"})", R"({"vexa_id": "1"})",
                              R"({"vexa_id": 1.5})", R"({"vexa_id": null})", R"({"vexa_id": 2147483645})",
                              R"({"vexa_id": 18446744073709551615})", R"([1])", R"(3)"}) {
        SCOPED_TRACE(entry);
        auto d = parse(entry);
        try {
            ostrelrt::read_external_buffer_entry(d);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // The runtime takes kernel arguments 0 to 63; vardo_ai_vexa's buffers start at argument 3.
    for (int32_t first : {0, 3}) {
        SCOPED_TRACE(first);
        const uint64_t largest = 63 - uint64_t(first);
        auto fits = parse(R"({"vexa_id": )" + std::to_string(largest) + R"(, "name": "x"})");
        EXPECT_EQ(ostrelrt::read_external_buffer_entry(fits, first).vexa_id, largest);
        auto beyond = parse(R"({"vexa_id": )" + std::to_string(largest + 1) + R"(, "name": "x"})");
        try {
            ostrelrt::read_external_buffer_entry(beyond, first);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }

    auto named = parse(R"({"vexa_id": 0, "name": "graph_ifm_ddr_0"})");
    const ostrelrt::external_buffer_entry e = ostrelrt::read_external_buffer_entry(named);
    EXPECT_EQ(e.vexa_id, 0u);
    EXPECT_EQ(e.name, std::optional<std::string>("graph_ifm_ddr_0"));
    auto unnamed = parse(R"({"vexa_id": 3, "name": 7})");
    EXPECT_EQ(ostrelrt::read_external_buffer_entry(unnamed).name, std::nullopt);
}

TEST(ExternalBufferEntry, ASubgraphWithoutADescriptionHasNoEntries) {
    auto d = parse(R"({"a": {"vexa_id": 1}})");
    std::vector<ostrelrt::json::Value> perSubgraph(2);
    // The copy lives in d's allocator, so d must outlive perSubgraph; declaring it first ensures
    // that.
    perSubgraph[0].CopyFrom(d, d.GetAllocator());  // subgraph 1 stays null
    EXPECT_EQ(ostrelrt::external_buffers_of(perSubgraph, 0), &perSubgraph[0]);
    EXPECT_EQ(ostrelrt::external_buffers_of(perSubgraph, 1), nullptr);
    EXPECT_EQ(ostrelrt::external_buffers_of(perSubgraph, 2), nullptr);
    EXPECT_EQ(ostrelrt::external_buffers_of(perSubgraph, -1), nullptr);
    EXPECT_EQ(ostrelrt::external_buffers_of({}, 0), nullptr);
}

TEST(ExternalBufferEntry, SmallIdsGivePositionsLargerOnesKeepTheCurrent) {
    // Arguments are the id, the position held and the offset. Ids up to 4 give id plus offset, so
    // 4 with offset 3 gives 7; 5 leaves the held 9.
    EXPECT_EQ(ostrelrt::recorded_position(0, 9, 3), 3);
    EXPECT_EQ(ostrelrt::recorded_position(4, 9, 3), 7);
    EXPECT_EQ(ostrelrt::recorded_position(5, 9, 3), 9);
    EXPECT_EQ(ostrelrt::recorded_position(1, 9, 0), 1);
    EXPECT_EQ(ostrelrt::recorded_position(7, 2, 0), 2);
}

}  // namespace
