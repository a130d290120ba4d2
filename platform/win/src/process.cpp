/*
 * Gives the POSIX process id as an unsigned long.
 */
#include "win/process.h"

#include <unistd.h>

namespace win {

unsigned long currentProcessId() { return static_cast<unsigned long>(getpid()); }

}  // namespace win
