# What an administrator gets: the checker, the install rules, the Debian package, and the checks
# of the manual pages, examples and package (as tests).

set(INIT_PACKAGE_NAME tarnwick-init)
file(STRINGS ${CMAKE_SOURCE_DIR}/src/table/version.h version_line REGEX "^#define TARNWICK_VERSION ")
string(REGEX REPLACE "^#define TARNWICK_VERSION \"([^\"]*)\".*" "\\1" INIT_PACKAGE_VERSION "${version_line}")

# The inittab checker: the parser of process 1, run over a file, nothing else of process 1.
add_executable(inittab-check ${CMAKE_SOURCE_DIR}/tools/inittab_check.cpp)
target_link_libraries(inittab-check PRIVATE initcore program_rules)

# runlevel: the levels of utmp's runlevel record, a program of its own (any user may run it;
# process 1 stays as it is).
add_executable(runlevel ${CMAKE_SOURCE_DIR}/tools/runlevel.cpp)
target_link_libraries(runlevel PRIVATE initcore program_rules)

# The relay of tools/try: the caller's terminal as the console of a sandboxed process 1, with the
# commands that come with it in the sandbox's /sbin.
if(TARGET sandbox)
  add_executable(sandbox_run ${CMAKE_SOURCE_DIR}/tools/sandbox_run.cpp)
  set_target_properties(sandbox_run PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  target_link_libraries(sandbox_run PRIVATE sandbox)
  target_compile_definitions(sandbox_run PRIVATE SHUTDOWN_BINARY="$<TARGET_FILE:shutdown>"
    RUNLEVEL_BINARY="$<TARGET_FILE:runlevel>" INITTAB_CHECK_BINARY="$<TARGET_FILE:inittab-check>"
    ANALYZE_BINARY="$<TARGET_FILE:tarnwick-analyze>")
  add_dependencies(sandbox_run init shutdown runlevel inittab-check tarnwick-analyze)
endif()

# halt, poweroff, reboot and shutdown: one program under four names, apart from process 1. Its
# pure parts are a library of their own for the unit tests (cmake/programs.cmake lists both).
add_library(shutdowncore STATIC ${INIT_SHUTDOWN_PURE_SOURCES})
target_include_directories(shutdowncore PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(shutdowncore PRIVATE program_rules)
add_executable(shutdown ${INIT_SHUTDOWN_SOURCES})
target_link_libraries(shutdown PRIVATE shutdowncore program_rules)
install(TARGETS shutdown RUNTIME DESTINATION sbin COMPONENT init)
foreach(alias halt poweroff reboot)
  install(CODE "file(CREATE_LINK shutdown \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/${alias}\" SYMBOLIC)"
    COMPONENT init)
endforeach()

# Install. Component "init" is the executable at sbin/init (where a root file system has it);
# "tools" is the checker, "doc" the manual pages and the examples. The package installs "init"
# with prefix / and the others with prefix /usr; a plain install puts them all under one prefix.
set(INIT_MAN_PAGES
  ${CMAKE_SOURCE_DIR}/man/init.8
  ${CMAKE_SOURCE_DIR}/man/inittab-check.8
  ${CMAKE_SOURCE_DIR}/man/inittab.5
  ${CMAKE_SOURCE_DIR}/man/initctl.5
  ${CMAKE_SOURCE_DIR}/man/halt.8
  ${CMAKE_SOURCE_DIR}/man/shutdown.8
  ${CMAKE_SOURCE_DIR}/man/runlevel.8
  ${CMAKE_SOURCE_DIR}/man/inittab-service.8
  ${CMAKE_SOURCE_DIR}/man/tarnwick-rc.8)
set(INIT_EXAMPLES
  ${CMAKE_SOURCE_DIR}/examples/inittab
  ${CMAKE_SOURCE_DIR}/examples/container.inittab
  ${CMAKE_SOURCE_DIR}/examples/debian.inittab)
install(TARGETS init RUNTIME DESTINATION sbin COMPONENT init)
install(TARGETS inittab-check RUNTIME DESTINATION sbin COMPONENT tools)
# invoke-rc.d runs /sbin/runlevel; telinit is the client under that name.
install(TARGETS runlevel RUNTIME DESTINATION sbin COMPONENT init)
install(CODE "file(CREATE_LINK init \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/telinit\" SYMBOLIC)"
  COMPONENT init)
foreach(page ${INIT_MAN_PAGES})
  get_filename_component(section_ext ${page} EXT)
  string(SUBSTRING ${section_ext} 1 -1 section)
  install(FILES ${page} DESTINATION share/man/man${section} COMPONENT doc)
endforeach()
# poweroff(8) and reboot(8) are halt(8); telinit(8) is init(8).
install(FILES ${CMAKE_SOURCE_DIR}/man/poweroff.8 ${CMAKE_SOURCE_DIR}/man/reboot.8
  ${CMAKE_SOURCE_DIR}/man/telinit.8 DESTINATION share/man/man8 COMPONENT doc)
install(FILES ${INIT_EXAMPLES} DESTINATION share/doc/${INIT_PACKAGE_NAME}/examples COMPONENT doc)
# The container recipe beside the tables (not a table: no inittab check for it).
install(FILES ${CMAKE_SOURCE_DIR}/examples/Containerfile DESTINATION share/doc/${INIT_PACKAGE_NAME}/examples
        COMPONENT doc)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/debian/ DESTINATION share/doc/${INIT_PACKAGE_NAME}/examples/debian
   COMPONENT doc FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Component "conf": the default configuration of a Debian system, the table as etc/inittab and
# its scripts under etc/tarnwick (the package marks them as conffiles).
install(FILES ${CMAKE_SOURCE_DIR}/examples/debian.inittab DESTINATION etc RENAME inittab COMPONENT conf)
file(GLOB INIT_DEBIAN_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/debian/*)
install(PROGRAMS ${INIT_DEBIAN_SCRIPTS} DESTINATION etc/tarnwick COMPONENT conf)

# inittab-service: Debian's service tools (invoke-rc.d's policy layer, service) acting on the
# daemons process 1 supervises. Its pure parts are a library of their own for the unit tests.
add_library(servicescore STATIC ${INIT_SERVICES_PURE_SOURCES})
target_include_directories(servicescore PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(servicescore PRIVATE program_rules)
add_executable(inittab-service ${INIT_SERVICES_SOURCES})
target_link_libraries(inittab-service PRIVATE servicescore initcore program_rules)
install(TARGETS inittab-service RUNTIME DESTINATION sbin COMPONENT tools)
# The package's policy layer, registered as the alternative of /usr/sbin/policy-rc.d, and the hook
# that every init script sources (beside /lib/lsb/init-functions, so under prefix / in the package).
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/policy-rc.d ${CMAKE_SOURCE_DIR}/packaging/supervised-script
  DESTINATION lib/${INIT_PACKAGE_NAME} COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/init-functions-hook DESTINATION lib/lsb/init-functions.d
  RENAME 20-tarnwick-init COMPONENT init)

# tarnwick-rc: Debian's init scripts at boot and on level changes, called by the Debian table.
add_library(rccore STATIC ${INIT_RC_PURE_SOURCES})
target_include_directories(rccore PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(rccore PRIVATE program_rules)
add_executable(tarnwick-rc ${INIT_RC_SOURCES})
target_link_libraries(tarnwick-rc PRIVATE rccore servicescore initcore program_rules)
install(TARGETS tarnwick-rc RUNTIME DESTINATION lib/${INIT_PACKAGE_NAME} COMPONENT tools)

# tarnwick-analyze: the boots in wtmp as a paragraph, a table or a picture, apart from process 1.
# The reader, the model and the formatters are a library of their own for the unit tests.
add_library(analyzecore STATIC ${INIT_ANALYZE_CORE_SOURCES})
target_include_directories(analyzecore PUBLIC ${CMAKE_SOURCE_DIR}/src)
# GCC 12 at -O3 reports a false -Wrestrict inside std::string's operator+ (a known compiler bug),
# which the analyzer's formatters use; process 1's own code has no strings of that kind.
set(ANALYZE_WARNING_EXCEPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(ANALYZE_WARNING_EXCEPTIONS -Wno-restrict)
endif()
target_compile_options(analyzecore PRIVATE ${ANALYZE_WARNING_EXCEPTIONS})
target_link_libraries(analyzecore PRIVATE program_rules)
target_link_libraries(analyzecore PUBLIC initcore)
add_executable(tarnwick-analyze ${INIT_ANALYZE_MAIN_SOURCE})
target_compile_options(tarnwick-analyze PRIVATE ${ANALYZE_WARNING_EXCEPTIONS})
target_link_libraries(tarnwick-analyze PRIVATE analyzecore program_rules)
install(TARGETS tarnwick-analyze RUNTIME DESTINATION bin COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/man/tarnwick-analyze.8 DESTINATION share/man/man8 COMPONENT doc)

# The Debian package, built from this build tree into it.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE INIT_DEB_ARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT INIT_DEB_ARCH)
  set(INIT_DEB_ARCH amd64)
endif()
set(INIT_DEB_FILE ${CMAKE_BINARY_DIR}/${INIT_PACKAGE_NAME}_${INIT_PACKAGE_VERSION}_${INIT_DEB_ARCH}.deb)
add_custom_command(OUTPUT ${INIT_DEB_FILE}
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/build-deb ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
          ${INIT_PACKAGE_NAME} ${INIT_PACKAGE_VERSION} ${INIT_DEB_ARCH} ${INIT_DEB_FILE}
  DEPENDS init inittab-check shutdown runlevel inittab-service tarnwick-rc ${INIT_MAN_PAGES} ${INIT_EXAMPLES} ${INIT_DEBIAN_SCRIPTS}
          ${CMAKE_SOURCE_DIR}/packaging/build-deb ${CMAKE_SOURCE_DIR}/packaging/control.in
          ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/packaging/changelog
          ${CMAKE_SOURCE_DIR}/packaging/policy-rc.d ${CMAKE_SOURCE_DIR}/packaging/init-functions-hook
          ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
          ${CMAKE_SOURCE_DIR}/packaging/triggers ${CMAKE_SOURCE_DIR}/packaging/supervised-script
          tarnwick-analyze ${CMAKE_SOURCE_DIR}/man/tarnwick-analyze.8
  COMMENT "Building ${INIT_PACKAGE_NAME}_${INIT_PACKAGE_VERSION}_${INIT_DEB_ARCH}.deb"
  VERBATIM)
add_custom_target(deb DEPENDS ${INIT_DEB_FILE})

# Checks as tests.
if(NOT BUILD_TESTING)
  return()
endif()
set(INIT_USERS_CHECK ${CMAKE_SOURCE_DIR}/packaging/check)
foreach(page ${INIT_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  add_test(NAME man_page_renders.${name} COMMAND ${INIT_USERS_CHECK} man ${page})
endforeach()
add_test(NAME man_pages_list_console_messages
  COMMAND ${INIT_USERS_CHECK} messages ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/man)
foreach(example ${INIT_EXAMPLES})
  get_filename_component(name ${example} NAME)
  add_test(NAME example_is_clean.${name} COMMAND inittab-check ${example})
endforeach()
add_test(NAME package_matches_install
  COMMAND ${INIT_USERS_CHECK} package ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND} ${INIT_DEB_FILE})
# Building the package from a sanitizer build would ship a sanitized binary: the package test
# runs in the normal build only.
if(INIT_SANITIZE)
  set_tests_properties(package_matches_install PROPERTIES DISABLED TRUE)
endif()
set_tests_properties(package_matches_install PROPERTIES TIMEOUT 600)

# The tests of the checker and of the examples run the real programs and files.
if(TARGET system_tests)
  target_compile_definitions(system_tests PRIVATE RUNLEVEL_BINARY="$<TARGET_FILE:runlevel>"
    SERVICE_BINARY="$<TARGET_FILE:inittab-service>" POLICY_RC_D="${CMAKE_SOURCE_DIR}/packaging/policy-rc.d"
    INIT_FUNCTIONS_HOOK="${CMAKE_SOURCE_DIR}/packaging/init-functions-hook")
  add_dependencies(system_tests runlevel inittab-service)
endif()
if(TARGET unit_tests)
  target_link_libraries(unit_tests PRIVATE servicescore rccore)
endif()
if(TARGET system_tests)
  target_compile_definitions(system_tests PRIVATE RC_BINARY="$<TARGET_FILE:tarnwick-rc>")
  add_dependencies(system_tests tarnwick-rc)
endif()
if(TARGET unit_tests)
  target_compile_definitions(unit_tests PRIVATE INITTAB_CHECK_BINARY="$<TARGET_FILE:inittab-check>")
  add_dependencies(unit_tests inittab-check)
endif()
if(TARGET system_tests)
  target_compile_definitions(system_tests PRIVATE INITTAB_CHECK_BINARY="$<TARGET_FILE:inittab-check>"
    EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples" PACKAGING_DIR="${CMAKE_SOURCE_DIR}/packaging"
    SANDBOX_RUN_BINARY="$<TARGET_FILE:sandbox_run>")
  add_dependencies(system_tests inittab-check sandbox_run)
endif()

# The tests of the end commands.
if(TARGET unit_tests)
  target_link_libraries(unit_tests PRIVATE shutdowncore)
endif()
if(TARGET system_tests)
  target_compile_definitions(system_tests PRIVATE SHUTDOWN_BINARY="$<TARGET_FILE:shutdown>")
  add_dependencies(system_tests shutdown)
endif()

# The boot analyzer's checks.
if(BUILD_TESTING)
  add_test(NAME man_page_renders.tarnwick-analyze.8
    COMMAND ${INIT_USERS_CHECK} man ${CMAKE_SOURCE_DIR}/man/tarnwick-analyze.8)
endif()
if(TARGET unit_tests)
  target_link_libraries(unit_tests PRIVATE analyzecore)
  target_compile_definitions(unit_tests PRIVATE ANALYZE_BINARY="$<TARGET_FILE:tarnwick-analyze>")
  add_dependencies(unit_tests tarnwick-analyze)
endif()
if(TARGET system_tests)
  target_compile_definitions(system_tests PRIVATE ANALYZE_BINARY="$<TARGET_FILE:tarnwick-analyze>")
  add_dependencies(system_tests tarnwick-analyze)
endif()
