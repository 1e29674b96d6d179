# Runs COMMAND (a list: the program, then its arguments) and writes what it
# prints to OUTPUT; a failure fails the build, and leaves no half-written file.
execute_process(COMMAND ${COMMAND} OUTPUT_FILE ${OUTPUT}.partial RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.partial)
  message(FATAL_ERROR "${COMMAND} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.partial ${OUTPUT})
