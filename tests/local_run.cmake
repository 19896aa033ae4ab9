# The local run's stand-ins as scripts/local-stand-ins.sh starts them: two runs side by side.
add_test(NAME local_stand_ins
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/local_run/stand_ins_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(local_stand_ins PROPERTIES TIMEOUT 180)
# A second run in the folder of a running one.
add_test(NAME local_second_run
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/local_run/second_run_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(local_second_run PROPERTIES TIMEOUT 120)
