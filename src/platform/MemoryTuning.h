// How the C library's allocator treats freed memory in our programs.
#pragma once

namespace tessaro::platform {

// File transfers allocate and free buffers of a megabyte or more for every
// request. By default glibc hands such memory back to the kernel at once
// (mmap for large blocks, trimming of the heap's top), so the next request
// faults every page in again, which costs more than the copying itself on
// virtual machines. This keeps up to 16 MiB free per arena for reuse, serves
// blocks below 4 MiB from the heap, and limits the process to two arenas so
// that many server threads do not each keep their own reserve. Call once at
// the start of main(), before threads start.
void KeepFreedMemoryForReuse();

}  // namespace tessaro::platform
