#pragma once

// How a failed command of a runlist is reported: the texts of the back end's failure messages
// and of the debug pause that ENABLE_ML_DEBUG asks for.

#include <cstddef>
#include <iosfwd>
#include <string>

namespace ostrelrt {

// "KDS_CMD_STATE_ERROR", "KDS_CMD_STATE_ABORT", "KDS_CMD_STATE_TIMEOUT",
// "KDS_CMD_STATE_NORESPONSE" for states 5, 6, 8, 9; "UNKNOWN ERROR!" for any other.
const char* command_state_name(int state);

// cause + ": runlist index " + runIndex + " failed! Error State=" + the state's name.
std::string failed_command_message(const std::string& cause, std::size_t runIndex, int state);

// cause + ": no run matched command_error!"
std::string unmatched_command_message(const std::string& cause);

// Writes the state, the hardware-context handle and the process id of a failed run to `out`,
// then blocks until one character can be taken from `in` (end of input also ends the wait).
void pause_for_debugger(std::ostream& out, std::istream& in, int state, const void* contextHandle,
                        unsigned long processId);

}  // namespace ostrelrt
