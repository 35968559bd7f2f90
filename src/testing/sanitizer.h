#pragma once

namespace vesk::testing {

// Whether this build runs under ThreadSanitizer (VESK_SANITIZE=thread).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Whether a process's resident size tells what the code holds. Under
// ThreadSanitizer it does not: shadow memory grows with every byte touched
// and every thread carries state of its own. Memory bounds are held in the
// plain build; the sanitized one checks the rest of such a test.
inline constexpr bool kMemoryBoundsApply = !kThreadSanitizer;

}  // namespace vesk::testing
