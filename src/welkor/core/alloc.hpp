// Large frames and the C allocator.
//
// By default glibc gives every block above 32 MiB its own mapping and returns it to the system
// when freed, and trims the heap as soon as 128 KiB lie free at its top. A large frame then costs
// a page fault for every 4 KiB of every buffer on its way (the array's bytes, the envelope that
// holds them, its copy, the serialized frame): most of the time of a 50 MB send goes there, not
// into copying. keep_large_buffers() lets blocks up to kKeepBelow come from the heap and keeps up
// to kKeepBelow of freed memory there, so the next large frame reuses warm pages. Freed memory
// stays with the process up to that bound instead of going back to the system.
//
// The client calls it once, at its first frame of kLargeFrame bytes or more (a script that only
// sends small envelopes is left as it is); the stand-in engine at start. WELKOR_KEEP_BUFFERS=0
// turns it off. Other C libraries do nothing.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace welkor::core {

inline constexpr std::size_t kLargeFrame = std::size_t(8) << 20;  // 8 MiB
inline constexpr int kKeepBelow = 512 << 20;                      // 512 MiB

inline constexpr const char* kKeepBuffersVariable = "WELKOR_KEEP_BUFFERS";

// Whether the process asked not to keep freed memory ("0", "false", "no", "off", any case).
inline bool keep_buffers_disabled() {
    const char* v = std::getenv(kKeepBuffersVariable);
    if (!v) return false;
    for (const char* off : {"0", "false", "no", "off"})
        if (::strcasecmp(v, off) == 0) return true;
    return false;
}

// Applies the setting once per process; later calls do nothing. Returns whether it is applied.
inline bool keep_large_buffers() {
    static std::once_flag once;
    static bool applied = false;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        if (keep_buffers_disabled()) return;
        applied = ::mallopt(M_MMAP_THRESHOLD, kKeepBelow) == 1 && ::mallopt(M_TRIM_THRESHOLD, kKeepBelow) == 1;
#endif
    });
    return applied;
}

}  // namespace welkor::core
