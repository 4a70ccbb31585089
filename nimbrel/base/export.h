// Marks the library's public API. The libraries are built with hidden visibility, so a
// shared build exports what carries this mark and nothing else.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define NIMBREL_EXPORT [[gnu::visibility("default")]]
#else
#define NIMBREL_EXPORT
#endif
