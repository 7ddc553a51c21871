# Interface declarations: .idl files turned into C++ headers at build time.
#   zek_idl(Name FILES a.idl b.idl [DEPS OtherIdlTarget ...] [IMPORT_DIRS dir ...])
# makes an INTERFACE target Name whose users include <a.h>, <b.h>. Each file also
# yields <stem>.json, the parsed model, and <stem>_ps.cpp, the proxies and stubs
# of its remote interfaces, built into the shared library NamePS that Name links
# (so whoever uses the interfaces can also call them in another process). An
# import searches the file's own folder, IMPORT_DIRS, the folders of DEPS and idl/std.
set(ZEK_IDL_GENERATOR ${PROJECT_SOURCE_DIR}/idl/gen/idlgen.py)
set(ZEK_IDL_PS_GENERATOR ${PROJECT_SOURCE_DIR}/idl/gen/psgen.py)
set(ZEK_IDL_STD_DIR ${PROJECT_SOURCE_DIR}/idl/std)
set(ZEK_IDL_OUT_DIR ${CMAKE_BINARY_DIR}/idl/include)
set(ZEK_IDL_PS_DIR ${CMAKE_BINARY_DIR}/idl/ps)
# A library kept on the link line although nothing calls it by name. A link
# feature, not raw flags: CMake drops repeated flags, which left all but the first
# proxy library outside --no-as-needed (and the linker then dropped them).
set(CMAKE_LINK_LIBRARY_USING_ZEK_NO_AS_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_ZEK_NO_AS_NEEDED_SUPPORTED TRUE)

function(_zek_idl_generate name)
  cmake_parse_arguments(Z "" "" "FILES;DEPS;IMPORT_DIRS" ${ARGN})
  set(dirs)
  foreach(d IN LISTS Z_IMPORT_DIRS)
    get_filename_component(d ${d} ABSOLUTE)
    list(APPEND dirs ${d})
  endforeach()
  foreach(dep IN LISTS Z_DEPS)
    get_target_property(depdirs ${dep} ZEK_IDL_DIRS)
    if(depdirs)
      list(APPEND dirs ${depdirs})
    endif()
  endforeach()
  list(APPEND dirs ${ZEK_IDL_STD_DIR})
  set(own_dirs)
  set(headers)
  set(ps_sources)
  foreach(f IN LISTS Z_FILES)
    get_filename_component(src ${f} ABSOLUTE)
    get_filename_component(stem ${f} NAME_WE)
    get_filename_component(srcdir ${src} DIRECTORY)
    list(APPEND own_dirs ${srcdir})
    set(header ${ZEK_IDL_OUT_DIR}/${stem}.h)
    # All generated headers share one folder, so a file name may be used once.
    get_property(seen GLOBAL PROPERTY ZEK_IDL_STEMS)
    if(stem IN_LIST seen)
      message(FATAL_ERROR "zek_idl(${name}): another .idl file is already named ${stem}.idl")
    endif()
    set_property(GLOBAL APPEND PROPERTY ZEK_IDL_STEMS ${stem})
    set(args)
    foreach(d IN LISTS dirs)
      list(APPEND args -I ${d})
    endforeach()
    set(ps ${ZEK_IDL_PS_DIR}/${stem}_ps.cpp)
    add_custom_command(
      OUTPUT ${header} ${ZEK_IDL_OUT_DIR}/${stem}.json ${ps}
      COMMAND ${Python3_EXECUTABLE} ${ZEK_IDL_GENERATOR} ${args} --out-dir ${ZEK_IDL_OUT_DIR}
              --ps ${ps} --depfile ${CMAKE_CURRENT_BINARY_DIR}/${stem}.idl.d ${src}
      DEPENDS ${src} ${ZEK_IDL_GENERATOR} ${ZEK_IDL_PS_GENERATOR}
      DEPFILE ${CMAKE_CURRENT_BINARY_DIR}/${stem}.idl.d
      COMMENT "Generating ${stem}.h from ${stem}.idl"
      VERBATIM)
    list(APPEND headers ${header})
    list(APPEND ps_sources ${ps})
  endforeach()
  list(REMOVE_DUPLICATES own_dirs)
  add_custom_target(${name}_generate DEPENDS ${headers})
  add_library(${name} INTERFACE)
  add_dependencies(${name} ${name}_generate)
  target_include_directories(${name} INTERFACE ${ZEK_IDL_OUT_DIR})
  target_link_libraries(${name} INTERFACE ${Z_DEPS})
  set_target_properties(${name} PROPERTIES ZEK_IDL_DIRS "${own_dirs};${dirs}"
                                           ZEK_IDL_PS_SOURCES "${ps_sources}")
endfunction()

function(zek_idl name)
  cmake_parse_arguments(Z "" "" "FILES;DEPS;IMPORT_DIRS" ${ARGN})
  _zek_idl_generate(${name} ${ARGN})
  # Generated headers stand on IUnknown and the standard interfaces.
  target_link_libraries(${name} INTERFACE PlatformCom)
  # The proxies and stubs register themselves when the library loads.
  get_target_property(ps ${name} ZEK_IDL_PS_SOURCES)
  add_library(${name}PS SHARED ${ps})
  add_dependencies(${name}PS ${name}_generate)
  target_include_directories(${name}PS PRIVATE ${ZEK_IDL_OUT_DIR})
  target_link_libraries(${name}PS PRIVATE PlatformCom ${Z_DEPS})
  set_target_properties(${name}PS PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  zek_common_settings(${name}PS)
  # Nothing calls into NamePS by name, so a linker that drops unused libraries
  # (--as-needed) must be told to keep it.
  target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:ZEK_NO_AS_NEEDED,${name}PS>")
  set_property(GLOBAL APPEND PROPERTY ZEK_IDL_REMOTE_TARGETS ${name})
endfunction()

# Links `target` with every zek_idl target of the tree, so that every proxy/stub
# library registers its interfaces in it. Call it once every folder was read:
#   cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zek_link_every_idl target)
function(zek_link_every_idl target)
  get_property(all GLOBAL PROPERTY ZEK_IDL_REMOTE_TARGETS)
  target_link_libraries(${target} PRIVATE ${all})
endfunction()
