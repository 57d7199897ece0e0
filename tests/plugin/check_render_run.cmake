# Runs the render tool with the given arguments (a ;-list in ARGS): it must succeed and print the
# reported latency and the cost on their machine-readable lines.
execute_process(COMMAND "${RENDER}" ${ARGS} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "render failed (${result}):\n${out}\n${err}")
endif()
foreach(pattern IN ITEMS "qmv-latency samples=[0-9]+ rate=[0-9.]+ max_block=[0-9]+\n"
                         "qmv-cost cpu_per_audio_second=[0-9.e+-]+ process_cpu_s=[0-9.e+-]+ audio_s=[0-9.e+-]+ blocks=[0-9]+ prepare_cpu_s=[0-9.e+-]+ prepare_wall_s=[0-9.e+-]+\n")
    if(NOT out MATCHES "${pattern}")
        message(FATAL_ERROR "missing line matching ${pattern}:\n${out}")
    endif()
endforeach()
if(err MATCHES "warning")
    message(FATAL_ERROR "unexpected warning:\n${err}")
endif()
