# What one more instance of the built VST3 costs a JUCE-based host in resident memory at RATE, by
# qmv_instance_memory (TOOL), is at most LIMIT_MIB.
execute_process(COMMAND "${TOOL}" --rate "${RATE}" OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT output MATCHES "per_instance_mib=([0-9.]+)")
    message(FATAL_ERROR "no measurement (exit ${result}): ${output}${errors}")
endif()
set(per_instance "${CMAKE_MATCH_1}")
message(STATUS "${output}")
if(per_instance GREATER LIMIT_MIB)
    message(FATAL_ERROR "an instance costs the host ${per_instance} MiB at ${RATE} Hz, more than ${LIMIT_MIB} MiB")
endif()
