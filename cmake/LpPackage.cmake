# The Debian package of the service: `cpack -G DEB` in a build folder makes
# logicprocessor_<version>_<arch>.deb with the program, the libraries, the
# systemd unit, its system user and a default configuration in /etc.
#
# The service's files are an install component of their own, left out of a
# plain `cmake --install` (their places are absolute: /etc, /lib/systemd), and
# put into the package with everything else.
set(lp_packaging ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${lp_packaging}/logicprocessor.service DESTINATION /lib/systemd/system
  COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${lp_packaging}/sysusers.conf DESTINATION /usr/lib/sysusers.d RENAME logicprocessor.conf
  COMPONENT service EXCLUDE_FROM_ALL)
# Readable by the service's user; a site that puts secrets in it narrows it.
install(FILES ${lp_packaging}/config.yaml DESTINATION /etc/logicprocessor COMPONENT service EXCLUDE_FROM_ALL)
# Debian wants the changelog compressed.
file(ARCHIVE_CREATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz PATHS ${lp_packaging}/changelog
  FORMAT raw COMPRESSION GZip)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${lp_packaging}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/logicprocessor COMPONENT service EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME logicprocessor)
set(CPACK_PACKAGE_VENDOR "LogicProcessor developers")
set(CPACK_PACKAGE_CONTACT "LogicProcessor developers <maintainers@logicprocessor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rules engine and service of a log monitor")
set(CPACK_PACKAGE_DESCRIPTION
  "Reads syslog and W3C web logs, tries each computer's rules (weekly schedule,\nfilter, threshold), archives what is to be kept in SQLite or PostgreSQL,\nqueues alerts and launches the rules' commands.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${lp_packaging}/postinst ${lp_packaging}/prerm ${lp_packaging}/postrm ${lp_packaging}/conffiles
  ${lp_packaging}/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
