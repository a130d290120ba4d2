// Intentionally empty: see ostrel_finish_library in Ostrel.cmake.
