// Loaded by the module tests.
extern "C" __attribute__((visibility("default"))) int platform_test_module_answer() { return 42; }
