// Placeholder until the GenTL front end lands.
#include <cstdint>
extern "C" __attribute__((visibility("default"))) int32_t GCInitLib() { return 0; }
