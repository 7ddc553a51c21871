#pragma once
#include <string>

// Shared between the common kit's parts.
namespace zek::druvelle::detail {
void ResetTrace();
void ResetConfig();
void ResetDates();
// The first value of a variable in the merged view of `group` up to `domain`,
// read whether or not the configuration is set up (cf_init): 0 found, 1 absent
// or without a value, -1 a level that failed to read (or no memory).
int FirstConfigValue(int domain, const char* group, const char* variable, std::string& out) noexcept;
}  // namespace zek::druvelle::detail
