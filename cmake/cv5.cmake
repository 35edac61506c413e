# Shared helpers for the folders of the tree.

# cv5_add_test(<name> [QTMAIN] SOURCES ... [LIBS ...] [ENV VAR=value ...] [TIMEOUT s] [LABELS ...])
# QTMAIN: a main that creates the QApplication (GUI tests).
# One GoogleTest executable; its cases are registered with CTest one by one.
# Every case runs with the offscreen Qt platform and a private temporary root.
function(cv5_add_test name)
  cmake_parse_arguments(T "QTMAIN" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_QTMAIN)
    set(main_lib cv5_qt_gtest_main)
  else()
    set(main_lib GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${main_lib} GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props}
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CV5_BIN_DIR=${CMAKE_BINARY_DIR}/bin;CV5_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENV}")
endfunction()
