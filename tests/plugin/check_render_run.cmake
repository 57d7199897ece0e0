# Runs the render tool with the given arguments (a ;-list in ARGS): it must succeed and print the
# reported latency, the cost and the block load on their machine-readable lines, and match EXPECT
# (a regular expression) when given.
execute_process(COMMAND "${RENDER}" ${ARGS} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "render failed (${result}):\n${out}\n${err}")
endif()
foreach(pattern IN ITEMS "qmv-latency samples=[0-9]+ rate=[0-9.]+ max_block=[0-9]+\n"
                         "qmv-cost cpu_per_audio_second=[0-9.e+-]+ process_cpu_s=[0-9.e+-]+ audio_s=[0-9.e+-]+ blocks=[0-9]+ prepare_cpu_s=[0-9.e+-]+ prepare_wall_s=[0-9.e+-]+\n"
                         "qmv-block-load median=[0-9.e+-]+ p99=[0-9.e+-]+ p999=[0-9.e+-]+ max=[0-9.e+-]+ late=[0-9]+ blocks=[0-9]+\n"
                         ${EXPECT})
    if(NOT out MATCHES "${pattern}")
        message(FATAL_ERROR "missing line matching ${pattern}:\n${out}")
    endif()
endforeach()
if(err MATCHES "warning")
    message(FATAL_ERROR "unexpected warning:\n${err}")
endif()
