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

// The state a stored code stands for; eStudyStateUnknown for a code the unit
// has no state for (on a disc anything outside 0 to 9).
StudyStateEnum StudyStateFromStoredStatus(LONG code, StudyStatusUnit unit);

// The code that stores `state`; `current` (the field left as it is) for
// eStudyStateUnknown and any value outside the enumeration.
LONG StoredStatusFromStudyState(StudyStateEnum state, StudyStatusUnit unit, LONG current);
