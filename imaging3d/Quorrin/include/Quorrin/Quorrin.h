#pragma once
// Export macro of the validation library.
#if defined(QUORRIN_BUILD)
#define QUORRIN_API __attribute__((visibility("default")))
#else
#define QUORRIN_API
#endif
