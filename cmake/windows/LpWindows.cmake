# The Windows build (MinGW-w64, cmake/toolchains/mingw-w64-x86_64.cmake):
# LogicProcessor.dll, the recording fakes built as the DLLs it imports from,
# and the core's tests, which run under Wine. The components themselves are
# not cross-built here: the core links against import libraries made from the
# export lists of the component DLLs below (docs/windows.md).

if(NOT MINGW)
  message(FATAL_ERROR "The Windows build needs MinGW-w64 (cmake/toolchains/mingw-w64-x86_64.cmake)")
endif()
if(LP_SANITIZE_ADDRESS OR LP_SANITIZE_THREAD)
  message(FATAL_ERROR "The sanitizers are not available in the Windows build")
endif()

find_package(Threads REQUIRED)

# Every DLL and program in one folder: Windows finds a program's DLLs next to it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

# The compiler's runtime DLLs, shared by every module of the process so that
# C++ exceptions and objects cross the contracts as they do on Linux.
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "The compiler's runtime ${runtime} was not found")
  endif()
  file(COPY ${runtime_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()

# The public headers as a target.
add_library(lp_headers INTERFACE)
target_include_directories(lp_headers INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_compile_features(lp_headers INTERFACE cxx_std_20)

# UTF8-CPP is headers only and the same on every platform: its headers are
# taken from the build machine's package (and only those headers).
find_path(LP_UTF8CPP_INCLUDE_DIR utf8.h PATHS /usr/include/utf8cpp NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT LP_UTF8CPP_INCLUDE_DIR)
  message(FATAL_ERROR "UTF8-CPP headers not found (Debian package libutfcpp-dev)")
endif()
set(lp_utf8cpp_root ${PROJECT_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${lp_utf8cpp_root})
file(CREATE_LINK ${LP_UTF8CPP_INCLUDE_DIR} ${lp_utf8cpp_root}/utf8cpp SYMBOLIC)
add_library(utf8cpp INTERFACE)
target_include_directories(utf8cpp SYSTEM INTERFACE ${lp_utf8cpp_root} ${LP_UTF8CPP_INCLUDE_DIR})

# lp_windows_component(NAME name EXPORTS function...): the import library of
# the component DLL logicprocessor_<name>.dll, as the target lp_<name>.
set(LP_WINDOWS_DEF_DIR ${PROJECT_BINARY_DIR}/windows-def)
function(lp_windows_component)
  cmake_parse_arguments(ARG "" "NAME" "EXPORTS" ${ARGN})
  set(dll logicprocessor_${ARG_NAME}.dll)
  set(def ${LP_WINDOWS_DEF_DIR}/logicprocessor_${ARG_NAME}.def)
  set(implib ${LP_WINDOWS_DEF_DIR}/lib${dll}.a)
  string(REPLACE ";" "\n  " exports "${ARG_EXPORTS}")
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${dll}\nEXPORTS\n  ${exports}\n" @ONLY)
  execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${dll} --output-lib ${implib}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dlltool failed on ${def}")
  endif()
  add_library(lp_${ARG_NAME} SHARED IMPORTED GLOBAL)
  set_target_properties(lp_${ARG_NAME} PROPERTIES IMPORTED_IMPLIB ${implib})
  set_property(GLOBAL APPEND PROPERTY LP_WINDOWS_COMPONENTS ${ARG_NAME})
  set_property(GLOBAL PROPERTY LP_WINDOWS_EXPORTS_${ARG_NAME} "${ARG_EXPORTS}")
endfunction()

# The factories the core calls, by the component DLL that exports them.
lp_windows_component(NAME csvlog EXPORTS OpenLog SetLogLevel WriteLogEntry IsLogEntryKept)
lp_windows_component(NAME filter EXPORTS CreateFilterFromFilterDefinition CreateLeadingTestFilter CreateFieldExtractor)
lp_windows_component(NAME settings EXPORTS CreateRulesSettings CreateGeneralSettings)
lp_windows_component(NAME archive EXPORTS CreateDbAccess)
lp_windows_component(NAME monitor EXPORTS CreateMonitorDataManager DestroyMonitorDataManager)
set(LP_CORE_COMPONENTS lp_csvlog lp_filter lp_settings lp_archive lp_monitor)

# lp_windows_forwarders(TARGET fakes): for every component, a DLL of the
# component's name whose exports forward to the same functions of the DLL
# `fakes`, so that the core's imports bind to one set of fakes.
function(lp_windows_forwarders)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  get_target_property(fakes_name ${ARG_TARGET} OUTPUT_NAME)
  set(empty ${LP_WINDOWS_DEF_DIR}/Forwarder.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// A DLL of forwarded exports only.\n" @ONLY)
  get_property(components GLOBAL PROPERTY LP_WINDOWS_COMPONENTS)
  foreach(component ${components})
    get_property(exports GLOBAL PROPERTY LP_WINDOWS_EXPORTS_${component})
    set(lines "")
    foreach(function ${exports})
      string(APPEND lines "  ${function} = ${fakes_name}.${function}\n")
    endforeach()
    set(def ${LP_WINDOWS_DEF_DIR}/forward_${component}.def)
    file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY logicprocessor_${component}.dll\nEXPORTS\n${lines}" @ONLY)
    add_library(${ARG_TARGET}_${component} SHARED ${empty} ${def})
    set_target_properties(${ARG_TARGET}_${component} PROPERTIES
      OUTPUT_NAME logicprocessor_${component} PREFIX "" IMPORT_PREFIX lib
      IMPORT_SUFFIX .forward.dll.a)
    # Built along with the fakes, so every program that links them finds these too.
    add_dependencies(${ARG_TARGET} ${ARG_TARGET}_${component})
  endforeach()
endfunction()

add_subdirectory(components/common)
add_subdirectory(src)
# CoCreateGuid and StringFromGUID2; ShellExecuteExW.
target_link_libraries(lp_core PUBLIC ole32 shell32)

if(LP_BUILD_TESTS)
  # GoogleTest built from its sources (Debian package googletest) with the
  # cross compiler.
  set(LP_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${LP_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${LP_GOOGLETEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${LP_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  enable_testing()
  add_subdirectory(tests)
endif()
