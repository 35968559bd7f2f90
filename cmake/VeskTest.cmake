# vesk_test(NAME LABEL [SOURCES file...] [LIBS target...] [NEEDS target...]
#           [LOCK resource])
#
# Declares the test program NAME (built from NAME.cc beside the calling
# CMakeLists.txt unless SOURCES says otherwise), links it with the shared test
# helpers and gtest_main, and registers its tests with ctest under LABEL:
#
#   unit    needs no server: `ctest -L unit` runs it after only the target
#           `unit_tests` was built;
#   server  needs a server that scripts/test.sh starts (moto, the RADOS
#           Gateway, Swift, Azurite, the fake Cloud Storage, PostgreSQL, Redis,
#           InfluxDB) and reads its VESK_TEST_* variables; built by
#           `server_tests`.
#
# LIBS are further libraries (vesk_worker, PkgConfig::HTTPLIB). NEEDS are the
# programs the tests run (veskcli, vesk-worker): they are built with the test's
# tier. LOCK is a ctest RESOURCE_LOCK: programs that name the same resource
# never run at the same time (Azurite answers late under load). One at most,
# since gtest_discover_tests hands on no list inside a property.
set(VESK_TEST_LABELS unit server)
foreach(label ${VESK_TEST_LABELS})
  add_custom_target(${label}_tests)
endforeach()

function(vesk_test name label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "LOCK" "SOURCES;LIBS;NEEDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vesk_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT label IN_LIST VESK_TEST_LABELS)
    message(FATAL_ERROR "vesk_test(${name}): label '${label}' is none of ${VESK_TEST_LABELS}")
  endif()
  if(NOT arg_SOURCES)
    set(arg_SOURCES ${name}.cc)
  endif()
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set_property(GLOBAL APPEND PROPERTY VESK_DECLARED_TEST_SOURCES ${arg_SOURCES})

  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE vesk_testing GTest::gtest_main ${arg_LIBS})
  target_compile_definitions(${name} PRIVATE
    VESK_BINARY_DIR="${PROJECT_BINARY_DIR}" VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${label}_tests ${name})
  foreach(program ${arg_NEEDS})
    add_dependencies(${name} ${program})
  endforeach()

  set(properties TIMEOUT 600 LABELS ${label})
  if(arg_LOCK)
    list(APPEND properties RESOURCE_LOCK ${arg_LOCK})
  endif()
  if(VESK_TEST_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${VESK_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# Fails the configuration when a *_test.cc under DIR was declared by no
# vesk_test call: such a program would silently never run.
function(vesk_check_tests_declared dir)
  file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cc)
  get_property(declared GLOBAL PROPERTY VESK_DECLARED_TEST_SOURCES)
  foreach(file ${found})
    if(NOT file IN_LIST declared)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
      message(FATAL_ERROR "${rel} is not declared: add a vesk_test(NAME LABEL) line for it")
    endif()
  endforeach()
endfunction()
