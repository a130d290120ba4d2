/*
 * Pins down the texts reported for failed commands: state names, the two failure messages, and the
 * prompt that waits for a debugger. The pause takes its streams and process number as arguments,
 * so string streams stand in for the console.
 */
#include "backend/command_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using ostrelrt::command_state_name;

TEST(CommandReport, StatesAreNamedAndTheRestAreUnknown) {
    // States 4 and 10 lie just outside the named values and 7 sits in a gap between them, so a
    // lookup that treats the names as one continuous range would fail here.
    const struct {
        int state;
        const char* name;
    } cases[] = {
        {5, "KDS_CMD_STATE_ERROR"},      {6, "KDS_CMD_STATE_ABORT"}, {8, "KDS_CMD_STATE_TIMEOUT"},
        {9, "KDS_CMD_STATE_NORESPONSE"}, {7, "UNKNOWN ERROR!"},      {4, "UNKNOWN ERROR!"},
        {0, "UNKNOWN ERROR!"},           {-1, "UNKNOWN ERROR!"},     {10, "UNKNOWN ERROR!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_STREQ(command_state_name(c.state), c.name);
    }
}

TEST(CommandReport, MessagesFollowTheCause) {
    EXPECT_EQ(ostrelrt::failed_command_message("device said no", 2, 5),
              "device said no: runlist index 2 failed! Error State=KDS_CMD_STATE_ERROR");
    EXPECT_EQ(ostrelrt::failed_command_message("x", 17, 7), "x: runlist index 17 failed! Error State=UNKNOWN ERROR!");
    EXPECT_EQ(ostrelrt::unmatched_command_message("device said no"), "device said no: no run matched command_error!");
}

TEST(CommandReport, DebugPauseTellsStateHandleAndProcessThenTakesOneCharacter) {
    std::ostringstream out;
    std::istringstream in("xy");
    int object = 0;
    ostrelrt::pause_for_debugger(out, in, 6, &object, 4242);
    // How a pointer prints depends on the standard library, so the expected text is produced by
    // streaming the same address.
    std::ostringstream handle;
    handle << static_cast<const void*>(&object);
    EXPECT_EQ(out.str(), "Command State: 6\nRunning under debug mode...  Hardware context handle = " + handle.str() +
                             ", PID = 4242\nWill wait for user input.\n");
    EXPECT_EQ(in.get(), 'y');  // exactly one character was taken

    // An empty stream must not block the pause; the eof flag shows that a read was attempted.
    std::istringstream empty;
    std::ostringstream ignored;
    ostrelrt::pause_for_debugger(ignored, empty, 5, nullptr, 1);  // end of input ends the wait
    EXPECT_TRUE(empty.eof());
}

}  // namespace
