# Test helpers shared by every area.
#
#   quelmo_add_gtest(NAME SOURCES ... LIBS ...)   pure C++ tests with GoogleTest
#   quelmo_add_qtest(NAME SOURCES ... LIBS ...)   QObject and coroutine tests with Qt Test
#
# Every test runs offscreen with its own runtime, config and data folders, so nothing a test
# writes reaches the developer's home or another test, and the system's DNS flush tool is
# replaced by `true`.

set(QUELMO_TEST_ENV
  "QT_QPA_PLATFORM=offscreen"
  "XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/test-home/runtime"
  "XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-home/config"
  "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/data"
  "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-home/cache"
  "QUELMO_FLUSH_COMMAND=true"
  "QUELMO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "QUELMO_BINARY_DIR=${CMAKE_BINARY_DIR}")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-home/runtime ${CMAKE_BINARY_DIR}/test-home/notify)
file(CHMOD ${CMAKE_BINARY_DIR}/test-home/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

function(_quelmo_register_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${name})
  # Only a guard against a hung test: it leaves room for a machine busy with other work.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Each test has a home of its own (keychain file, settings, runtime sockets) and posts and
  # observes notifications in a folder of its own, so tests running at the same time never
  # share a store or hear each other.
  set(home ${CMAKE_BINARY_DIR}/test-home/${name})
  file(MAKE_DIRECTORY ${home}/runtime)
  file(CHMOD ${home}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(own_home
    "XDG_RUNTIME_DIR=${home}/runtime"
    "XDG_CONFIG_HOME=${home}/config"
    "XDG_DATA_HOME=${home}/data"
    "XDG_CACHE_HOME=${home}/cache")
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${QUELMO_TEST_ENV};${own_home};QUELMO_NOTIFY_DIR=${CMAKE_BINARY_DIR}/test-home/notify/${name};${T_ENV}"
    LABELS "${T_LABELS}")
endfunction()

function(quelmo_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  _quelmo_register_test(${name} TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS} ENV ${T_ENV})
endfunction()

function(quelmo_add_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  _quelmo_register_test(${name} TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS} ENV ${T_ENV})
endfunction()
