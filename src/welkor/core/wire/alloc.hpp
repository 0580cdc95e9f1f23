// Blocks of array and frame size and the C allocator.
//
// glibc maps every block above its mmap threshold (128 KiB at first, then up to 32 MiB as such
// blocks are freed) and returns it to the system when freed, and trims the heap as soon as twice
// that threshold lies free at its top. A send of an n-byte array makes a few n-byte blocks afresh
// (the array's NPY bytes, the envelope's copy of them, the value the socket takes from it) and
// frees as many: each send then faults in every page of them again, which costs more than the
// copies themselves, whatever the size (a 1 MiB array sends 2.5 times slower so).
//
// The client keeps what its next send will use: kBlocksPerSend blocks of the largest of the last
// kRecentFrames blocks or frames of kKeepFrom bytes or more, never more than kKeepAtMost; blocks
// above a third of that bound are not kept at all. keep_buffers_for(n) comes before each such
// block or frame (the array codec, the socket): blocks up to that size come from the heap, and
// the heap's top is trimmed only past the budget and a block of slack, so the freed blocks stay
// warm for the next send. When a large size leaves the window the heap is trimmed to the new
// budget at once, and after each send of kLargeFrame or more, when more than the budget lies
// free, the rest goes back (release_unkept_buffers). A script that sends nothing of that size
// is left as it is. The stand-in engine keeps up to kKeepAtMost from its start
// (keep_large_buffers()). WELKOR_KEEP_BUFFERS=0 turns
// both off: then every block of kLargeFrame or more has a mapping of its own, given back when
// freed (glibc would otherwise move its threshold up and keep some). Other C libraries: nothing
// is done.
#pragma once

#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace welkor::core {

inline constexpr std::size_t kKeepFrom = std::size_t(64) << 10;   // 64 KiB
inline constexpr std::size_t kLargeFrame = std::size_t(8) << 20;    // 8 MiB
inline constexpr std::size_t kKeepAtMost = std::size_t(512) << 20;  // 512 MiB
inline constexpr std::size_t kBlocksPerSend = 3;
inline constexpr int kRecentFrames = 8;

inline constexpr const char* kKeepBuffersVariable = "WELKOR_KEEP_BUFFERS";

// Whether the process asked not to keep freed memory ("0", "false", "no", "off", any case).
inline bool keep_buffers_disabled() {
    const char* v = std::getenv(kKeepBuffersVariable);
    if (!v) return false;
    for (const char* off : {"0", "false", "no", "off"})
        if (::strcasecmp(v, off) == 0) return true;
    return false;
}

namespace alloc_detail {

struct Kept {
    std::mutex mu;
    bool decided = false, off = false;
    std::size_t recent[kRecentFrames] = {};
    int next = 0;
    std::size_t budget = 0;  // what the next send uses: kBlocksPerSend blocks of the largest recent size
    bool pinned = false;     // turned off: large blocks mapped whatever glibc would do
};

inline Kept& kept() {
    static Kept k;
    return k;
}

// False when keeping is turned off (decided once per process).
inline bool allowed(Kept& k) {
    if (!k.decided) {
        k.decided = true;
#if defined(__GLIBC__)
        k.off = keep_buffers_disabled();
#else
        k.off = true;
#endif
    }
    return !k.off;
}

}  // namespace alloc_detail

// The engine: from now on freed blocks up to kKeepAtMost stay with the process. Returns whether
// it is applied.
inline bool keep_large_buffers() {
    auto& k = alloc_detail::kept();
    std::lock_guard<std::mutex> lock(k.mu);
    if (!alloc_detail::allowed(k)) return false;
#if defined(__GLIBC__)
    const int n = static_cast<int>(kKeepAtMost);
    return ::mallopt(M_MMAP_THRESHOLD, n) == 1 && ::mallopt(M_TRIM_THRESHOLD, n) == 1;
#else
    return false;
#endif
}

// The client, before it makes a block or frame of `size` bytes (kKeepFrom or more). Returns
// whether blocks of that size are kept.
inline bool keep_buffers_for(std::size_t size) {
    auto& k = alloc_detail::kept();
    std::lock_guard<std::mutex> lock(k.mu);
#if defined(__GLIBC__)
    if (!alloc_detail::allowed(k)) {
        if (size >= kLargeFrame && !k.pinned)
            k.pinned = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeFrame)) == 1;
        return false;
    }
    k.recent[k.next] = size;
    k.next = (k.next + 1) % kRecentFrames;
    constexpr std::size_t kBiggest = kKeepAtMost / kBlocksPerSend;  // a block kept whole within the bound
    std::size_t largest = 0;
    for (std::size_t r : k.recent)
        if (r <= kBiggest) largest = std::max(largest, r);
    const std::size_t budget = kBlocksPerSend * largest;
    if (budget != k.budget) {
        // Blocks of a kept size (a little over, for their headers) come from the heap, larger
        // ones are mapped and unmapped. The top of the heap is trimmed past the budget and one
        // block more (what is in use at the time of a free may sit above freed blocks).
        const std::size_t heap = std::max(std::min(largest + (largest >> 4), kBiggest), kKeepFrom);
        const std::size_t trim = std::min(budget + heap, kKeepAtMost);
        if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap)) == 1 &&
            ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim)) == 1) {
            if (budget < k.budget) ::malloc_trim(budget);  // a large size left the window
            k.budget = budget;
        }
    }
    return k.budget != 0;
#else
    (void)size;
    return false;
#endif
}

// After a send of kLargeFrame or more: when more lies free than the budget (and a little for
// headers), the rest goes back to the system, holes inside the heap included. Trimming whenever
// anything lies free would give back, with the holes, the very blocks the next send reuses.
inline void release_unkept_buffers() {
#if defined(__GLIBC__)
    auto& k = alloc_detail::kept();
    std::lock_guard<std::mutex> lock(k.mu);
    if (k.budget == 0) return;
#if __GLIBC_PREREQ(2, 33)
    if (::mallinfo2().fordblks <= k.budget + (k.budget >> 4)) return;
#endif
    ::malloc_trim(k.budget);
#endif
}

// Whether a block of `size` bytes can be had now. Asked before a large value is copied by code
// that does not survive a failed allocation (the protobuf runtime writes through the null
// pointer it gets), so that the caller can raise MemoryError instead. The system is asked for a
// mapping of that size, given back at once, its pages never touched; only where it refuses is
// the C allocator asked (the block may lie free in the heap), since a block taken and given back
// there moves the heap's top, which may then be trimmed of the blocks kept for sends.
inline bool can_allocate(std::size_t size) {
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
        ::munmap(map, size);
        return true;
    }
    void* p = std::malloc(size);
    asm volatile("" : : "r"(p) : "memory");  // the block escapes: the pair is not folded away
    std::free(p);
    return p != nullptr;
}

}  // namespace welkor::core
