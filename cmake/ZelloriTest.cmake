# Test code is compiled without optimization in every build: it is most of what a build compiles,
# and half as costly that way, while the code under test keeps the build type's flags.
function(zellori_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# One way to declare a test program: its sources, what it links, the programs it runs, and how
# CTest must run its cases.
#
# zellori_add_test(<target> <source>...
#   [LINK <library>...]        libraries beside GoogleTest
#   [MAIN <library>]           the library holding main(); GoogleTest's own by default
#   [PROGRAMS <target>...]     programs the tests start, built before the tests run
#   [SECRET_SERVICE]           runs (listing included) against a private gnome-keyring
#   [EMULATOR <script> <arg>...]  runs (listing included) through <script> with its arguments,
#                              which sets up what the tests need and then runs the command after
#   [LIBRARY_LEAKS]            leaves what GLib, PulseAudio and GStreamer keep at exit alone
#   [LOCKS <resource>...]      never runs beside another test holding one of these resources
#   [RUN_ALONE])               runs with no other test beside it
#
# Tests run two at a time in CI; a test that uses something only one test can use at once (a
# fixed port, a fixed path, the machine's sshd) says so with LOCKS or RUN_ALONE.
function(zellori_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SECRET_SERVICE;LIBRARY_LEAKS;RUN_ALONE" "MAIN"
    "LINK;PROGRAMS;LOCKS;EMULATOR")
  if(NOT arg_MAIN)
    set(arg_MAIN GTest::gtest_main)
  endif()
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  zellori_test_code(${target})
  target_link_libraries(${target} PRIVATE ${arg_MAIN} ${arg_LINK} GTest::gtest)
  if(arg_PROGRAMS)
    add_dependencies(${target} ${arg_PROGRAMS})
  endif()
  if(arg_SECRET_SERVICE)
    set(arg_EMULATOR ${PROJECT_SOURCE_DIR}/testing/with_secret_service.sh)
  endif()
  if(arg_EMULATOR)
    # gtest_discover_tests runs the listing and every case through the target's emulator.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${arg_EMULATOR}")
  endif()
  set(properties)
  if(arg_LIBRARY_LEAKS)
    list(APPEND properties ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/library_leaks.supp")
  endif()
  if(arg_LOCKS)
    string(REPLACE ";" "\\;" locks "${arg_LOCKS}")
    list(APPEND properties RESOURCE_LOCK "${locks}")
  endif()
  if(arg_RUN_ALONE)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(properties)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()
