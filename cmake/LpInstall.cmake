include(CMakePackageConfigHelpers)

install(DIRECTORY include/logicprocessor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The components' own headers (Configuration.h, the rowset, the archive's and
# the monitor's extras), for a host that builds on them as `logicprocessor`
# does; they land beside the contracts, under logicprocessor/<component>/.
foreach(component ${LP_INSTALLED_COMPONENTS})
  string(REGEX REPLACE "^lp_" "" folder ${component})
  if(EXISTS ${PROJECT_SOURCE_DIR}/components/${folder}/include/logicprocessor)
    install(DIRECTORY components/${folder}/include/logicprocessor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endforeach()
install(TARGETS lp_headers logicprocessor ${LP_INSTALLED_COMPONENTS}
  EXPORT LogicProcessorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT LogicProcessorTargets
  NAMESPACE LogicProcessor::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/LogicProcessor)

configure_package_config_file(cmake/LogicProcessorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/LogicProcessorConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/LogicProcessor)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/LogicProcessorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LogicProcessorConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/LogicProcessorConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/LogicProcessor)

# The prefix is found from the pc file's own place, so the installed tree can move.
file(RELATIVE_PATH LP_PC_RELATIVE_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" LP_PC_RELATIVE_PREFIX "${LP_PC_RELATIVE_PREFIX}")
configure_file(cmake/logicprocessor.pc.in ${CMAKE_CURRENT_BINARY_DIR}/logicprocessor.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/logicprocessor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
