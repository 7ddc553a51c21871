#pragma once
// Test hook of the archive notification kit: records every call of its plain
// functions, in order, as "send_notif(<name>)", "set_total_file_count(<n>)" and
// "reset_file_count()".
#include <Dunmor/Dunmor.h>

#include <string>
#include <vector>

namespace zek::dunmor {

DUNMOR_API void StartRecording();
DUNMOR_API std::vector<std::string> TakeCalls();  // the calls so far; recording goes on
DUNMOR_API void StopRecording();

}  // namespace zek::dunmor
