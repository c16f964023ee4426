// Which sanitizer instruments this translation unit. GCC defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; Clang answers __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KUV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KUV_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KUV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KUV_THREAD_SANITIZER 1
#endif
#endif
