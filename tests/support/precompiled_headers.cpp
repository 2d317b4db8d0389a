// Owns the precompiled header that every test program reuses (see
// kestrune_test in cmake/KestruneTargets.cmake): a program of its own, so
// that it is compiled with the test programs' flags.
int main() { return 0; }
