#pragma once
// Shared between the common kit's parts.
namespace zek::druvelle::detail {
void ResetTrace();
void ResetConfig();
void ResetDates();
}  // namespace zek::druvelle::detail
