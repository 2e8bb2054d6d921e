#pragma once

// The C library's allocator set up for a UI thread beside workers that free
// large node lists: small blocks freed go straight back to the allocator's
// free lists instead of its fast bins. With fast bins, blocks freed on the
// release thread pile up unsorted, and the next larger request on the UI
// thread sorts all of them in one turn (60–70 ms after a 60,000-node list
// was let go of); without them each free does its own share, on its thread.
// Header only: the host program calls it first thing, before any library is
// loaded.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velto {

inline void setUpAllocator()
{
#if defined(__GLIBC__)
    mallopt(M_MXFAST, 0);
#endif
}

} // namespace velto
