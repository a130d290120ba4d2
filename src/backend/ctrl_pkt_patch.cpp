#include "backend/ctrl_pkt_patch.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "common/json.h"
#include "common/regular_file.h"

namespace ostrelrt {
namespace {

// A missing unit counts as bytes; a unit that is given must be exactly "byte".
bool unitIsBytes(const json::Value& root, const char* key) {
    return !json::member(root, key) || json::stringMember(root, key) == std::optional<std::string>("byte");
}

// Why one member of "control_packet_patch" cannot be patched, or nothing when it can: without
// a name or a readable offset the field's place or value is unknown, and a half-patched packet
// would send the accelerator to a wrong address.
std::optional<std::string> recordFault(const json::Value& value) {
    if (!json::stringMember(value, "name")) return "has no string name.";
    if (json::member(value, "offset") && !json::uint64Member(value, "offset")) return "has no unsigned integer offset.";
    return std::nullopt;
}

// A member that recordFault accepts. A size or operation of another type reads as absent:
// neither is used.
ctrl_pkt_patch readRecord(const json::Value& value) {
    ctrl_pkt_patch record;
    record.offset = json::uint64Member(value, "offset").value_or(0);
    record.size = json::uint64Member(value, "size").value_or(0);
    record.operation = json::stringMember(value, "operation").value_or("");
    record.name = *json::stringMember(value, "name");
    return record;
}

}  // namespace

int parse_ctrl_pkt_patch(std::string path, std::vector<ctrl_pkt_patch>* patches) {
    std::ifstream in = openRegularFile(path);
    if (!in.is_open()) return 1;

    json::Document root;
    if (const rapidjson::ParseResult parsed = json::parseStream(root, in); parsed.IsError()) {
        std::cerr << "JSON parsing error" << rapidjson::GetParseError_En(parsed.Code());
        return 1;
    }
    if (!unitIsBytes(root, "offset_unit")) {
        std::cerr << "Only offset_unit = byte is supported" << std::endl;
        return 1;
    }
    if (!unitIsBytes(root, "size_unit")) {
        std::cerr << "Only size_unit = byte is supported" << std::endl;
        return 1;
    }
    const json::Value* list = json::objectMember(root, "control_packet_patch");
    if (!list) {
        std::cerr << "control_packet_patch key not found or not an object." << std::endl;
        return 1;
    }
    if (list->MemberCount() == 0) {
        std::cout << "[Error] Num packets for patch = 0!!!" << std::endl;
        return 1;
    }

    std::vector<ctrl_pkt_patch> records;
    for (const auto& m : list->GetObject()) {
        if (const std::optional<std::string> fault = recordFault(m.value)) {
            std::cerr << "control_packet_patch entry " << json::asString(m.name) << " " << *fault << std::endl;
            return 1;
        }
        records.push_back(readRecord(m.value));
    }
    patches->insert(patches->end(), records.begin(), records.end());
    return 0;
}

}  // namespace ostrelrt
