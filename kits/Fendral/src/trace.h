#pragma once
// The kit's trace lines, named after the kit and the line they come from.
#include <druvelle/druvelle.h>

#define FTRACE(level, ...) tr_trace("Fendral", __LINE__, level, __VA_ARGS__)
#define FWARN(level, ...) tr_warning("Fendral", __LINE__, level, __VA_ARGS__)
#define FERROR(level, tag, module, ...) tr_error("Fendral", __LINE__, level, tag, module, __VA_ARGS__)
