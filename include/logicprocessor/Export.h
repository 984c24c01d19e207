// Symbol visibility for the libraries of the product.
//
// Every library is built with hidden visibility; only what is marked with one
// of these macros is visible to the dynamic linker. The core library uses
// LP_CORE_API for its eight exported functions, each component uses
// LP_COMPONENT_API for its factory functions.
#pragma once

#if defined(_WIN32)
#  if defined(LP_BUILDING_CORE)
#    define LP_CORE_API __declspec(dllexport)
#  else
#    define LP_CORE_API __declspec(dllimport)
#  endif
#  define LP_COMPONENT_API __declspec(dllexport)
#else
#  define LP_CORE_API __attribute__((visibility("default")))
#  define LP_COMPONENT_API __attribute__((visibility("default")))
#endif
