# Third-party libraries, all from the distribution's packages (scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(utf8cpp REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
# The console: an HTTP(S) server, and JSON for its API.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3 REQUIRED)
# The service: readiness and watchdog under systemd.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The service's Kafka input and output (consumer groups, the mock cluster in tests).
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
# The host reads the engine's alert XML back (`test`, `replay`); tests read it too.
find_package(pugixml REQUIRED)
# Alert delivery in the host: SMTP and HTTP.
find_package(CURL REQUIRED)
# Syslog over TLS.
find_package(OpenSSL REQUIRED)
if(LP_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LP_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The public headers as a target.
add_library(lp_headers INTERFACE)
target_include_directories(lp_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(lp_headers INTERFACE cxx_std_20)
