# The whole node under faults: the schedule, secret grep and bounded stop
# (vorn_test_e2e_fault) and their own checks.
vorn_library(vorn_test_e2e_fault
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_driver.cc
  INCLUDE_ROOT ${PROJECT_SOURCE_DIR}
  DEPS vorn_test_etcd fmt::fmt)

vorn_test(vorn_e2e_fault_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_driver_test.cc
  DEPS vorn_test_e2e_fault vorn_test_etcd vorn_test_temp_dir)
