#pragma once
// The foundation kit's export macro.
#if defined(FENDRAL_BUILD)
#define FENDRAL_API __attribute__((visibility("default")))
#else
#define FENDRAL_API
#endif
