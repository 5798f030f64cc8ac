#pragma once
// How programs that move bulk data use malloc: freed buffers stay with the process while it is
// busy, and go back to the system when it turns quiet.

namespace kx::net {

/// Once at start. Relay and visit buffers of 64 to 256 KiB would otherwise each be mapped
/// afresh, or the heap handed back between two of them, and every 4 KiB faulted in again on
/// its next use: a fault per page costs more than moving the bytes.
void holdHeapWhileBusy();

/// Gives what is free back to the system: after a burst of closes, when spare buffers went
/// unused, when a visit ends.
void releaseHeap();

}  // namespace kx::net
