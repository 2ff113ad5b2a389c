// The copy of a stream payload into an image buffer. An image is written once and read later by
// another thread, most often after many more images have passed through the cache, so whole cache
// lines of the destination are written with streaming stores: they are not read from memory first
// and they do not push the data the receiver still works on out of the cache. The partial lines at
// either end (shared with the neighbouring packets) are written as ordinary stores. The source is
// asked for a few lines ahead of the copy: on the packet ring it is a payload another CPU has just
// written, and the processor's own prefetch stops at each page's end, which a large packet's
// payload crosses.
//
//     StreamCopy(buffer + offset, payload, length);   // per packet
//     StreamCopyFence();                              // before the buffer goes to another thread
//
// Streaming stores are weakly ordered: a buffer written through StreamCopy is handed to another
// thread only after StreamCopyFence on the writing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Sanitizer builds copy with memcpy: they see every byte written and every race.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TESS_STREAM_COPY_PLAIN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESS_STREAM_COPY_PLAIN 1
#endif
#if (defined(__x86_64__) || defined(__SSE2__)) && !defined(TESS_STREAM_COPY_PLAIN)
#define TESS_STREAM_COPY_STREAMING 1
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

// Below this many bytes a copy writes at most a line or two: an ordinary copy is as fast.
constexpr size_t kStreamCopyMinBytes = 256;
// How far ahead of the copy the source is asked for. Past the payload's end this reaches the next
// packet, which comes next; a prefetch never faults.
constexpr size_t kStreamCopyPrefetchBytes = 512;

inline void StreamCopy(uint8_t* dst, const uint8_t* src, size_t n)
{
#if defined(TESS_STREAM_COPY_STREAMING)
    if (n >= kStreamCopyMinBytes) {
        const size_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
        std::memcpy(dst, src, head);
        dst += head;
        src += head;
        n -= head;
        for (; n >= 64; dst += 64, src += 64, n -= 64) {
            const uintptr_t ahead = reinterpret_cast<uintptr_t>(src) + kStreamCopyPrefetchBytes;
            _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
        }
    }
#endif
    std::memcpy(dst, src, n);
}

inline void StreamCopyFence()
{
#if defined(TESS_STREAM_COPY_STREAMING)
    _mm_sfence();
#endif
}
