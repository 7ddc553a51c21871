/*
 * Converts a study's state to and from its stored number: on disc that is the enum value itself,
 * in the archive a code from one table read both ways.
 */
#include <Brennick/StudyStatus.h>

#include <iterator>

namespace {

// The archive's code of each state, indexed by the StudyStateEnum value 0 to 8.
constexpr LONG kArchiveCodeOfState[] = {0, 1, 2, 5, 6, 8, 7, 3, 4};

}  // namespace

StudyStateEnum StudyStateFromStoredStatus(LONG code, StudyStatusUnit unit) {
  if (code < 0 || code > eStudyStateUnknown) return eStudyStateUnknown;
  if (unit == StudyStatusUnit::Disc) return static_cast<StudyStateEnum>(code);
  // Archive code 5 sits at index 3, so it reads as state 3.
  for (LONG state = 0; state < static_cast<LONG>(std::size(kArchiveCodeOfState)); ++state)
    if (kArchiveCodeOfState[state] == code) return static_cast<StudyStateEnum>(state);
  return eStudyStateUnknown;
}

LONG StoredStatusFromStudyState(StudyStateEnum state, StudyStatusUnit unit, LONG current) {
  const LONG value = static_cast<LONG>(state);
  // A state outside the table returns current.
  if (value < 0 || value >= static_cast<LONG>(std::size(kArchiveCodeOfState))) return current;
  return unit == StudyStatusUnit::Disc ? value : kArchiveCodeOfState[value];
}
