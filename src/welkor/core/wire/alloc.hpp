// Large frames and the C allocator.
//
// By default glibc gives every block above 32 MiB its own mapping and returns it to the system
// when freed, and trims the heap as soon as 128 KiB lie free at its top. A large frame then costs
// a page fault for every 4 KiB of every buffer on its way (the array's NPY bytes, the envelope's
// copy of them, the value the socket takes from it): most of the time of a 50 MB send goes there,
// not into copying. Keeping freed blocks in the heap lets the next large send reuse warm pages.
//
// The client keeps only what its next large send will use. A send of n bytes makes kBlocksPerSend
// blocks of about n bytes afresh (those three), so the budget is kBlocksPerSend times the largest
// of the last kRecentFrames large blocks or frames, never more than kKeepAtMost; blocks above a
// third of that bound are not kept at all. keep_large_buffers(n) comes before each block or frame
// of kLargeFrame bytes or more (the array codec, the socket) and lets blocks up to the budget come
// from the heap; release_unkept_buffers() after each large send hands back every freed byte beyond
// what the sender lets go of right after (the NPY bytes, its previous envelope: kFreedAfterSend
// blocks) and the budget, holes inside the heap included. A script that only sends small envelopes
// is left as it is. The stand-in engine keeps up to kKeepAtMost from its start
// (keep_large_buffers()). WELKOR_KEEP_BUFFERS=0 turns both off. Other C libraries: nothing is done.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace welkor::core {

inline constexpr std::size_t kLargeFrame = std::size_t(8) << 20;    // 8 MiB
inline constexpr std::size_t kKeepAtMost = std::size_t(512) << 20;  // 512 MiB
inline constexpr std::size_t kBlocksPerSend = 3;
inline constexpr std::size_t kFreedAfterSend = 2;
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
    std::size_t largest = 0;  // of the recent blocks and frames that can be kept
    std::size_t budget = 0;   // what the next large send uses of them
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

// The client, before it makes a block or frame of `size` bytes (kLargeFrame or more). Returns
// whether large blocks are kept.
inline bool keep_large_buffers(std::size_t size) {
    auto& k = alloc_detail::kept();
    std::lock_guard<std::mutex> lock(k.mu);
    if (!alloc_detail::allowed(k)) return false;
    k.recent[k.next] = size;
    k.next = (k.next + 1) % kRecentFrames;
    constexpr std::size_t kBiggest = kKeepAtMost / kBlocksPerSend;  // a block kept whole within the bound
    std::size_t largest = 0;
    for (std::size_t r : k.recent)
        if (r <= kBiggest) largest = std::max(largest, r);
    const std::size_t budget = kBlocksPerSend * largest;
#if defined(__GLIBC__)
    if (budget != k.budget) {
        // Blocks of a kept size (a little over, for their headers) come from the heap, larger ones
        // are mapped and unmapped as glibc does by default. The heap trims itself only past the
        // bound; the rest is release_unkept_buffers' business.
        const std::size_t heap = largest ? std::min(largest + (largest >> 4), kBiggest) : kLargeFrame;
        if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap)) == 1 &&
            ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepAtMost)) == 1) {
            if (budget < k.budget) ::malloc_trim(budget);  // a large frame left the window
            k.largest = largest;
            k.budget = budget;
        }
    }
#endif
    return k.budget != 0;
}

// After a large send: freed memory beyond the budget goes back to the system.
inline void release_unkept_buffers() {
#if defined(__GLIBC__)
    auto& k = alloc_detail::kept();
    std::lock_guard<std::mutex> lock(k.mu);
    if (k.budget != 0) ::malloc_trim(k.budget - std::min(k.budget, kFreedAfterSend * k.largest));
#endif
}

}  // namespace welkor::core
