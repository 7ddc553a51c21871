# Runs the tests that register classes in the registry store, under an empty
# HOME and without the variables that would place the user's folders elsewhere,
# then fails when anything appeared in that HOME. The test environment is the
# harness's to give (ZEK_REGISTRY_PATH), so it is taken away here first.
#   cmake -DCTEST=<ctest> -DBUILD_DIR=<build tree> -DHOME_DIR=<folder> -P FreshHomeCheck.cmake
foreach(var CTEST BUILD_DIR HOME_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "FreshHomeCheck: ${var} is not given")
  endif()
endforeach()
file(REMOVE_RECURSE "${HOME_DIR}")
file(MAKE_DIRECTORY "${HOME_DIR}")
set(ENV{HOME} "${HOME_DIR}")
foreach(var ZEK_REGISTRY_PATH XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME)
  unset(ENV{${var}})
endforeach()
# Deliverables whose tests register in-process servers (the study objects'
# transfer component, the saver's disc servers), each
# run from its own folder of the build tree so that the nested ctest keeps its
# Testing/ logs apart from the outer run's.
foreach(run "sal/Kalvorn/studies|KalvornStudies" "studystore/Brennick|BrennickSaver")
  string(REPLACE "|" ";" parts "${run}")
  list(GET parts 0 folder)
  list(GET parts 1 label)
  execute_process(COMMAND "${CTEST}" --test-dir "${BUILD_DIR}/${folder}" -L "^${label}$" --no-tests=error -j 2
                          --output-on-failure --timeout 300
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "FreshHomeCheck: the ${label} tests failed under a fresh HOME:\n${output}")
  endif()
  file(REMOVE_RECURSE "${BUILD_DIR}/${folder}/Testing")
endforeach()
file(GLOB_RECURSE left LIST_DIRECTORIES true "${HOME_DIR}/*" "${HOME_DIR}/.*")
if(left)
  list(JOIN left "\n  " shown)
  message(FATAL_ERROR "FreshHomeCheck: the tests wrote into HOME:\n  ${shown}")
endif()
file(REMOVE_RECURSE "${HOME_DIR}")
