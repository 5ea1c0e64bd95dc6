// Leaks the leak checker must not blame on us: libpam keeps a small block
// when a stack cannot be loaded at all (its own failure path), which one
// presence test exercises on purpose.

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libpam.so\n"; }
