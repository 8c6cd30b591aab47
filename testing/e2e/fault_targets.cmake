# The whole node under faults: the schedule, secret grep and bounded stop
# (vorn_test_e2e_fault) and their own checks.
vorn_library(vorn_test_e2e_fault
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_driver.cc
  INCLUDE_ROOT ${PROJECT_SOURCE_DIR}
  PUBLIC_DEPS vorn_base
  DEPS vorn_test_etcd fmt::fmt)

vorn_test(vorn_e2e_fault_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_driver_test.cc
  DEPS vorn_test_e2e_fault vorn_test_etcd vorn_test_temp_dir)

# The node under faults against the local stack: real time, so labelled
# slow (its fixed sequence took 72 s in a whole test run on 16 cores). The
# seeded schedule is the same binary's other test, run as its own CTest
# entry with label long.
if(EXISTS ${PROJECT_SOURCE_DIR}/testing/local_stack/CMakeLists.txt)
  vorn_whole_node_test(vorn_e2e_fault_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_test.cc
    DEPS vorn_test_e2e_fault vorn_e2e_kit vorn_local_stack_lib vorn_test_import_file vorn_test_s3 vorn_test_temp_dir
         vorn_grpc_proto
    TIMEOUT 600)
  if(TARGET vorn_e2e_fault_test)
    add_test(NAME vorn_e2e_fault_seeded_schedule
      COMMAND vorn_e2e_fault_test --gtest_filter=FaultRun.SeededSchedule)
    set_tests_properties(vorn_e2e_fault_seeded_schedule PROPERTIES
      LABELS long TIMEOUT 1800 ENVIRONMENT VORN_FAULT_LONG=1)
  endif()
endif()
