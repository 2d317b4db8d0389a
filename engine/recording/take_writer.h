// The take writer: drains the take ring that RecordProc fills into the take
// file in batches of at most one second, and wakes the recognition worker
// after each.  Thread of each function as marked.
#pragma once

#include <cstdint>

// Allocates the take ring and the batch buffer and empties the ring (host
// thread, before the capture starts).  False when out of memory (nothing
// stays allocated).
bool OpenTakeRing();
// Frees them (host thread, once neither the capture nor the writer runs).
void CloseTakeRing();

// Starts the writer thread (host thread, after OpenTakeRing).  0, or the
// system's code for a thread that could not be made (1 when it gives none).
uint32_t StartTakeWriter();
// Stops and joins the writer, then appends whatever the ring still holds
// (host thread, after the capture has stopped): the take file then holds
// every byte captured.
void StopTakeWriter();

// Appends every whole second the ring holds, or with `final` everything,
// each as one batch; after each batch written (not with `final`, whose
// caller wakes the worker itself) the take semaphore is released.  Returns
// the number of batches taken from the ring.  The writer thread runs it; the
// take stop after joining the writer; tests and benchmarks in its place.
uint32_t WriteTakeBatches(bool final);

// Converted bytes in the ring, not yet in the take file.
uint32_t TakeBytesPending();
