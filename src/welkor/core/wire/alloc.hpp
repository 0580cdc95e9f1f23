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
// above a third of that bound are not kept at all. keep_buffers_for(n, blocks) comes before such
// blocks or frames (the array codec, the socket): blocks up to that size come from the heap, and
// the heap's top is trimmed only past the budget and a block of slack, so the freed blocks stay
// warm for the next send. Large blocks (kLargeFrame or more) come from the heap only while its
// large blocks stay within the budget, and between sends they are mapped (release_unkept_buffers),
// so the script's own arrays neither grow the heap nor, having taken kept blocks, make the next
// send grow it: what lies free stays within the budget once the envelope, its copy and the
// script's arrays are gone too. When a large size leaves the window the heap is trimmed to the
// new budget at once, and after each send of kLargeFrame or more, when more than the budget lies
// free, the rest goes back. A script that sends nothing of that size is left as it is. The
// stand-in engine keeps up to kKeepAtMost from its start (keep_large_buffers()).
// WELKOR_KEEP_BUFFERS=0 turns both off: then every block of kLargeFrame or more has a mapping of
// its own, given back when freed (glibc would otherwise move its threshold up and keep some).
// Other C libraries: nothing is done.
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
    std::size_t heap = 0;    // blocks up to this size come from the heap while a send goes on
    std::size_t base = 0;    // the least the heap held when large blocks were asked for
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

// Whether `blocks` blocks of `size` bytes (kLargeFrame or more) may come from the heap: what
// lies free there holds them, or the heap, grown by the rest, keeps its large blocks (what it
// holds beyond the least it held) within the bound. So blocks of the script's own that took kept
// blocks between sends are not made up for by growing the heap: the send's blocks are mapped.
// What lies free is tried rather than reckoned (free blocks of another size, a script's array a
// little smaller than an encoding, may not hold a block): blocks are taken while large ones are
// mapped, and given back, their pages untouched. The first large block is mapped: what a first
// send allocates for good (the socket's notes on the envelope's type, say) then lies below the
// blocks kept later, not inside one of them, where it would leave that block too short for reuse.
inline bool heap_has_room(alloc_detail::Kept& k, std::size_t size, std::size_t blocks, std::size_t budget) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
    const struct mallinfo2 before = ::mallinfo2();
    if (k.base == 0) {  // the first large block is mapped, see above
        k.base = before.arena;
        return false;
    }
    k.base = std::min(k.base, before.arena);
    const std::size_t bound = std::min(budget + (budget >> 4), kKeepAtMost);
    if (before.arena - k.base > bound) return false;
    void* taken[kBlocksPerSend] = {};
    const std::size_t tried = std::min(blocks, kBlocksPerSend);
    std::size_t grown = (blocks - tried) * size;
    if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeFrame)) != 1) return false;
    for (std::size_t i = 0; i < tried; ++i) {
        taken[i] = std::malloc(size);
        if (!taken[i]) grown += size;
    }
    const std::size_t mapped = ::mallinfo2().hblkhd;
    for (void* p : taken) std::free(p);
    grown += mapped > before.hblkhd ? mapped - before.hblkhd : 0;
    return before.arena - k.base + grown <= bound;
#else
    (void)k, (void)size, (void)blocks, (void)budget;
    return true;
#endif
}

// The client, before it makes `blocks` blocks of `size` bytes (kKeepFrom or more): the array
// codec its NPY bytes and the envelope's copy of them, the socket a frame. Returns whether
// blocks of that size are kept.
inline bool keep_buffers_for(std::size_t size, std::size_t blocks = 1) {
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
    // Blocks of a kept size (a little over, for their headers) come from the heap, larger ones
    // are mapped and unmapped; large blocks too while the heap has no room for them. Set at
    // every block or frame: the end of a send maps large blocks again (release_unkept_buffers),
    // and each library of the package keeps a state of its own.
    const std::size_t heap = std::max(std::min(largest + (largest >> 4), kBiggest), kKeepFrom);
    const bool room = size < kLargeFrame || heap_has_room(k, size, blocks, budget);
    if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(room ? heap : kLargeFrame)) != 1) return false;
    k.heap = heap;
    if (budget != k.budget) {
        // The top of the heap is trimmed past the budget and one block more (what is in use at
        // the time of a free may sit above freed blocks), never past the bound.
        const std::size_t trim = std::min(budget + heap, kKeepAtMost);
        if (::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim)) == 1) {
            if (budget < k.budget) ::malloc_trim(budget);  // a large size left the window
            k.budget = budget;
        }
    }
    return k.budget != 0;
#else
    (void)size, (void)blocks;
    return false;
#endif
}

// After a send of kLargeFrame or more. Until the next block or frame, blocks of kLargeFrame or
// more are mapped again: what the script allocates between sends (its own arrays) goes back to
// the system when freed, instead of joining the blocks kept for sends. And when more lies free
// than the budget (and a little for headers), the rest goes back to the system, holes inside the
// heap included. Trimming whenever anything lies free would give back, with the holes, the very
// blocks the next send reuses.
inline void release_unkept_buffers() {
#if defined(__GLIBC__)
    auto& k = alloc_detail::kept();
    std::lock_guard<std::mutex> lock(k.mu);
    if (k.budget == 0) return;
    if (k.heap > kLargeFrame) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeFrame));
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
