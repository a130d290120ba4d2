// A library for the loader tests: one entry with a known result.
extern "C" __attribute__((visibility("default"))) int tiny_answer() { return 42; }
