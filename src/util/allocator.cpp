#include "util/allocator.hpp"

#include <malloc.h>

namespace brimvale::util {

void tune_allocator() noexcept {
    // Two arenas rather than eight per core keep freed request buffers reusable instead of
    // stranded in arenas no thread comes back to, and the resident set small.
    mallopt(M_ARENA_MAX, 2);
    // By default a block of 128 KB or more is mapped for itself, and a free top of the heap above
    // 128 KB is given back at once; an image answer (about 100 KB read from the database, then
    // written out) then takes and returns its pages on every request, 18 page faults each time
    // as measured. The allocator raises both limits by itself only after it has freed one large mapped
    // block, so a process that serves images but takes no uploads never would. Fixed limits
    // above one upload's body keep those blocks in the heap from the first request; the cost is
    // at most a megabyte of free heap kept per arena.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace brimvale::util
