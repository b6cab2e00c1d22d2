#pragma once
// Settings of the C library's allocator for a long-lived server process.

namespace brimvale::util {

// Call once at start, before any thread exists. Limits the allocator to a few arenas and keeps
// freed request-sized blocks (up to images and upload bodies of some hundred KB) in the heap for
// the next request, instead of handing them back to the kernel and faulting them in again.
void tune_allocator() noexcept;

}  // namespace brimvale::util
