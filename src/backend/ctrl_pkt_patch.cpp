/*
 * Reads the list of control-packet patches from a JSON file. The file must open and parse, its
 * units must be bytes, and "control_packet_patch" must be a non-empty object; then each member
 * becomes one record. The caller's vector is touched only after every member has been read.
 */
#include "backend/ctrl_pkt_patch.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "common/json.h"

namespace ostrelrt {
namespace {

// A missing unit counts as bytes; a unit that is given must be exactly "byte".
bool unitIsBytes(const json::Value& root, const char* key) {
    return !json::member(root, key) || json::stringMember(root, key) == std::optional<std::string>("byte");
}

// One member of "control_packet_patch"; nothing when it does not name a buffer. Numbers of
// another type read as absent.
std::optional<ctrl_pkt_patch> readRecord(const json::Value& value) {
    // The name is the one required field, since patching picks the address by it.
    std::optional<std::string> name = json::stringMember(value, "name");
    if (!name) return std::nullopt;
    ctrl_pkt_patch record;
    // A missing offset reads as 0, which is the start of the image and so a valid place to patch.
    record.offset = json::uint64Member(value, "offset").value_or(0);
    record.size = json::uint64Member(value, "size").value_or(0);
    record.operation = json::stringMember(value, "operation").value_or("");
    record.name = std::move(*name);
    return record;
}

}  // namespace

// Returns 0 on success and 1 on any failure. Records are appended, so entries already in the
// vector stay.
int parse_ctrl_pkt_patch(std::string path, std::vector<ctrl_pkt_patch>* patches) {
    std::error_code ec;
    // On Linux a directory can open as a stream, so it is refused first. This and a file that does
    // not open fail without a message; the later failures print one.
    if (std::filesystem::is_directory(path, ec)) return 1;
    std::ifstream in(path);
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
    // An empty object is a failure, not a patch list with nothing to do.
    if (list->MemberCount() == 0) {
        std::cout << "[Error] Num packets for patch = 0!!!" << std::endl;
        return 1;
    }

    // Collected apart, so a bad third entry does not leave the first two in the caller's vector.
    std::vector<ctrl_pkt_patch> records;
    for (const auto& m : list->GetObject()) {
        std::optional<ctrl_pkt_patch> record = readRecord(m.value);
        if (!record) {
            // Without a name the field cannot be patched; a half-patched packet would send the
            // accelerator to a wrong address.
            std::cerr << "control_packet_patch entry " << json::asString(m.name) << " has no string name." << std::endl;
            return 1;
        }
        // The member's key is used only in the message above; the record takes its name from the
        // "name" field inside.
        records.push_back(std::move(*record));
    }
    patches->insert(patches->end(), records.begin(), records.end());
    return 0;
}

}  // namespace ostrelrt
