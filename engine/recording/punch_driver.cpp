// Placing the punch-in for the ASIO driver (output and input channels).
#include "recording/punch_placement.h"

// Not placed yet: the take uses the latency measured when it was armed.
int64_t PlaceDriverPunch(DWORD) { return -1; }
