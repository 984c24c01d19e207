# Shared settings of every target of the project.

if(LP_SANITIZE_ADDRESS AND LP_SANITIZE_THREAD)
  message(FATAL_ERROR "LP_SANITIZE_ADDRESS and LP_SANITIZE_THREAD exclude each other")
endif()
if(LP_SANITIZE_ADDRESS)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LP_BUILD_FUZZ)
  # Coverage counters in every object of a fuzz build, so that libFuzzer is
  # guided through the libraries a target links (the core, the parsers, the
  # settings), not only through the target's own file.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(LP_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The shared libraries' thread-local variables (the engine's per-thread
# caches of time conversions and columns, read for every row) through TLS
# descriptors: an access costs a few instructions instead of a call into the
# dynamic loader. Not with the sanitizers, whose runtimes keep to the usual
# model.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$" AND
   NOT (LP_SANITIZE_ADDRESS OR LP_SANITIZE_THREAD OR LP_BUILD_FUZZ))
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-mtls-dialect=gnu2 LP_HAVE_TLS_DESCRIPTORS)
  if(LP_HAVE_TLS_DESCRIPTORS)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-mtls-dialect=gnu2>)
  endif()
endif()

set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Installed libraries find the components beside them, and the program finds
# them in the library folder next to its own.
set(CMAKE_INSTALL_RPATH "$ORIGIN;$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

# Warnings on the project's own code; errors with LP_WERROR.
function(lp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
  if(LP_WERROR)
    target_compile_options(${target} PRIVATE -Werror -Wno-error=deprecated-declarations)
  endif()
  # GCC 12 reports false -Wrestrict overlaps inside std::string at -O2/-O3
  # (GCC bug 105651); the warning says nothing about our code there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# lp_component(NAME name OUTPUT output SOURCES ... [LIBS ...])
# A component: a shared library of its own, exporting only its factory functions.
function(lp_component)
  cmake_parse_arguments(ARG "" "NAME;OUTPUT" "SOURCES;LIBS" ${ARGN})
  add_library(${ARG_NAME} SHARED ${ARG_SOURCES})
  add_library(LogicProcessor::${ARG_NAME} ALIAS ${ARG_NAME})
  set_target_properties(${ARG_NAME} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_link_libraries(${ARG_NAME} PUBLIC lp_headers PRIVATE ${ARG_LIBS})
  target_include_directories(${ARG_NAME} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  lp_warnings(${ARG_NAME})
endfunction()
