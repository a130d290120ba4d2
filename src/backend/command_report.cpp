/*
 * Builds the failure texts for runlist commands and holds the program for a debugger. The text
 * functions only return strings; pause_for_debugger alone does input and output.
 */
#include "backend/command_report.h"

#include <istream>
#include <ostream>

namespace ostrelrt {

// Returns string literals, so the pointer stays valid and must not be freed.
const char* command_state_name(int state) {
    switch (state) {
        case 5:
            return "KDS_CMD_STATE_ERROR";
        case 6:
            return "KDS_CMD_STATE_ABORT";
        case 8:
            return "KDS_CMD_STATE_TIMEOUT";
        case 9:
            return "KDS_CMD_STATE_NORESPONSE";
        default:
            return "UNKNOWN ERROR!";
    }
}

// Cause "execute", index 2 and state 8 give "execute: runlist index 2 failed! Error
// State=KDS_CMD_STATE_TIMEOUT".
std::string failed_command_message(const std::string& cause, std::size_t runIndex, int state) {
    return cause + ": runlist index " + std::to_string(runIndex) + " failed! Error State=" + command_state_name(state);
}

std::string unmatched_command_message(const std::string& cause) { return cause + ": no run matched command_error!"; }

void pause_for_debugger(std::ostream& out, std::istream& in, int state, const void* contextHandle,
                        unsigned long processId) {
    out << "Command State: " << state << std::endl;
    out << "Running under debug mode...  Hardware context handle = " << contextHandle << ", PID = " << processId
        << std::endl;
    // endl flushes, so the text is out before the read below blocks.
    out << "Will wait for user input." << std::endl;
    in.get();
}

}  // namespace ostrelrt
