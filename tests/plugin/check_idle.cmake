# qmv_idle (TOOL) with the arguments ARGS (a list) ends well and names the plug-in's wake-ups first;
# the figures themselves are not judged here.
execute_process(COMMAND "${TOOL}" ${ARGS} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
message(STATUS "${output}")
if(NOT result EQUAL 0 OR NOT output MATCHES "^plug-in threads: [0-9.]+ voluntary wake-ups/s \\([0-9]+ threads\\)\n")
    message(FATAL_ERROR "no measurement (exit ${result}): ${output}${errors}")
endif()
