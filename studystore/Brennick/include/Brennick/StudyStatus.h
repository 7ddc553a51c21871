#pragma once
// The unit of a study record's nStudyStatus_. A record on a disc holds a
// StudyStateEnum already: the saver stores what the study answered, and a study
// on a disc answers its stored value unchanged. Only records cached from the
// archive hold the archive's own status code, which its tables translate.
#include <VyKRecords.h>

enum class StudyStatusUnit {
  Disc,     // the record holds a StudyStateEnum
  Archive,  // the record holds the archive's status code
};

namespace study_status_detail {
// The archive's code of each state, indexed by the StudyStateEnum value 0 to 8.
inline constexpr LONG kArchiveCodeOfState[] = {0, 1, 2, 5, 6, 8, 7, 3, 4};
inline constexpr LONG kStatesWithCodes = 9;
}  // namespace study_status_detail

// The state a stored code stands for; eStudyStateUnknown for a code the unit
// has no state for (on a disc anything outside 0 to 9). Inline: a status
// refresh polls it.
constexpr StudyStateEnum StudyStateFromStoredStatus(LONG code, StudyStatusUnit unit) {
  if (code < 0 || code > eStudyStateUnknown) return eStudyStateUnknown;
  if (unit == StudyStatusUnit::Disc) return static_cast<StudyStateEnum>(code);
  for (LONG state = 0; state < study_status_detail::kStatesWithCodes; ++state)
    if (study_status_detail::kArchiveCodeOfState[state] == code) return static_cast<StudyStateEnum>(state);
  return eStudyStateUnknown;
}

// The code that stores `state`; `current` (the field left as it is) for
// eStudyStateUnknown and any value outside the enumeration.
constexpr LONG StoredStatusFromStudyState(StudyStateEnum state, StudyStatusUnit unit, LONG current) {
  const LONG value = static_cast<LONG>(state);
  if (value < 0 || value >= study_status_detail::kStatesWithCodes) return current;
  return unit == StudyStatusUnit::Disc ? value : study_status_detail::kArchiveCodeOfState[value];
}
