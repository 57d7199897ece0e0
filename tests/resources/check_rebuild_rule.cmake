cmake_minimum_required(VERSION 3.25)

# Asks Ninja which files an HRIR set is made from; both the converter and the SOFA file must be
# among the direct inputs, so that changing either remakes the sets.
execute_process(
    COMMAND "${NINJA}" -C "${BUILD_DIR}" -t query "${HRIR_SET}"
    OUTPUT_VARIABLE graph
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "ninja cannot tell how ${HRIR_SET} is made:\n${graph}")
endif()

string(REGEX REPLACE "\n  outputs:.*" "" inputs "${graph}")
string(REPLACE "\n" ";" lines "${inputs}")
set(direct_inputs)
foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^\\|\\|" OR line MATCHES ":$" OR line MATCHES "^input:")
        continue()
    endif()
    get_filename_component(absolute "${line}" ABSOLUTE BASE_DIR "${BUILD_DIR}")
    list(APPEND direct_inputs "${absolute}")
endforeach()

foreach(required "${CONVERTER}" "${SOFA_FILE}")
    get_filename_component(required "${required}" ABSOLUTE)
    if(NOT required IN_LIST direct_inputs)
        message(FATAL_ERROR "${HRIR_SET} is not remade when ${required} changes; its inputs are: ${direct_inputs}")
    endif()
endforeach()
message(STATUS "${HRIR_SET} follows ${CONVERTER} and ${SOFA_FILE}")
