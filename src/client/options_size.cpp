/*
 * Handles a host whose Options struct differs in size from this library's: one function reports
 * the difference, the other builds an Options from the bytes the host really passed. Neither
 * rejects the host, so a mismatch alone does not stop the caller.
 */
#include "client/options_size.h"

#include <iostream>

namespace ostrelrt::client {

void warnOptionsSize(std::size_t optionsSize, const std::string& libraryPath, const Options& own) {
    if (optionsSize == sizeof(Options)) return;
    std::cout << "WARNING: Mismatch in size of Options struct.  User size: " << optionsSize
              << ", expected size: " << sizeof(Options) << "." << std::endl
              << "Please ensure the version of library used matches" << std::endl
              << " this OstrelRT library at " << std::endl
              << libraryPath << std::endl
              << "OstrelRT API Version = " << own.apiVersionMajor << "." << own.apiVersionMinor << std::endl;
}

Options coveredOptions(const Options& host, std::size_t optionsSize) {
    // A larger host struct is copied as this library's own type, so its extra trailing bytes are
    // ignored.
    if (optionsSize >= sizeof(Options)) return host;
    // Only addresses are taken here; a field is read once it is known to be covered.
    const char* base = reinterpret_cast<const char*>(&host);
    // A field counts only when its end lies within the size: one at offset 8 that is 32 bytes long
    // needs optionsSize of at least 40, and 39 leaves it at its default.
    const auto covered = [&](const auto& field) {
        const std::size_t offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&field) - base);
        return offset + sizeof(field) <= optionsSize;
    };
    // The version fields are not among those copied below, so on this path they keep this
    // library's defaults.
    Options out;
    if (covered(host.modelDir)) out.modelDir = host.modelDir;
    if (covered(host.deviceName)) out.deviceName = host.deviceName;
    if (covered(host.runnerFlag)) out.runnerFlag = host.runnerFlag;
    if (covered(host.hostProfiling)) out.hostProfiling = host.hostProfiling;
    if (covered(host.reserved)) out.reserved = host.reserved;
    if (covered(host.label)) out.label = host.label;
    if (covered(host.optionMap)) out.optionMap = host.optionMap;
    return out;
}

}  // namespace ostrelrt::client
