#pragma once

// Process-wide processor flags, set once by detectCpuFeatures while the library loads and
// read-only afterwards. They choose between the vector kernels and their plain fallbacks; the
// tests switch them off to run the fallbacks.

namespace ostrelrt {

extern bool cpuHasAvx;          // CPUID.1:ECX bit 28
extern bool cpuHasAvx2;         // CPUID.(7,0):EBX bit 5, false when leaf 7 is absent
extern bool cpuHasAvx512Vbmi2;  // CPUID.(7,0):ECX bit 6, false when leaf 7 is absent

// Reads the CPUID bits into the flags. Runs as a dynamic initialiser at load.
bool detectCpuFeatures();

}  // namespace ostrelrt
