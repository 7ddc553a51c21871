#pragma once
// Export macro of the data-objects library.
#if defined(VOLTETH_BUILD)
#define VOLTETH_API __attribute__((visibility("default")))
#else
#define VOLTETH_API
#endif
