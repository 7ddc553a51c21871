# Fails when a source file calls getenv anywhere but the environment layer's own
# implementation of zek::GetEnvironmentString: a bare call can meet an
# environment that SetEnvironmentVariableW is moving on another thread.
# Run as: cmake -DROOT=<source folder> -P CheckNoBareGetenv.cmake
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
# The failing-reads preload is plain C loaded into programs that are not ours
# to link against the layer, and reads its settings once in its constructor,
# before the program has started a thread.
set(allowed "platform/win32/src/env.cpp" "tools/FailReads/failreads.c")
file(GLOB tops LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/*")
set(found "")
foreach(top IN LISTS tops)
  # Build trees and hidden folders hold no sources of ours.
  if(NOT IS_DIRECTORY "${ROOT}/${top}" OR top MATCHES "^(build|\\.)")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${top}/*.cpp" "${ROOT}/${top}/*.cc" "${ROOT}/${top}/*.c"
       "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.hpp" "${ROOT}/${top}/*.inl")
  foreach(file IN LISTS files)
    list(FIND allowed "${file}" at)
    if(NOT at EQUAL -1)
      continue()
    endif()
    file(STRINGS "${ROOT}/${file}" lines REGEX "getenv[ \t]*\\(")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND found "  ${file}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Read the environment with zek::GetEnvironmentString (<win32/env.h>), not getenv:\n${found}")
endif()
