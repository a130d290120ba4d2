#pragma once

namespace win {

// Standing in for GetCurrentProcessId.
unsigned long currentProcessId();

}  // namespace win
