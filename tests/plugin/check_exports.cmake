# The built plug-in library exports exactly the VST3 entry points and what the framework's web-view
# helper needs: run as cmake -DLIBRARY=... -DNM=... -P check_exports.cmake
set(expected GetPluginFactory ModuleEntry ModuleExit juce_gtkWebkitMain)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +(.+)$")
        list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(SORT exported)
list(SORT expected)
list(LENGTH exported count)
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "the library exports ${count} symbols, expected exactly ${expected}:\n${listing}")
endif()
message(STATUS "exports: ${exported}")
