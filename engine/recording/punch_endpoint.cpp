// Placing the punch-in for the WASAPI endpoints (output and input endpoint).
#include "recording/punch_placement.h"

// Not placed yet: the take uses the latency measured when it was armed.
int64_t PlaceEndpointPunch(DWORD) { return -1; }
