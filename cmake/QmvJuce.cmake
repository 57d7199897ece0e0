# JUCE 8.0.6 from Debian's source package, fetched and unpacked by scripts/setup.

if(NOT QMV_JUCE_DIR)
    if(DEFINED ENV{QMV_CACHE_DIR})
        set(_qmv_cache "$ENV{QMV_CACHE_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(_qmv_cache "$ENV{XDG_CACHE_HOME}/qmvorrant")
    else()
        set(_qmv_cache "$ENV{HOME}/.cache/qmvorrant")
    endif()
    set(QMV_JUCE_DIR "${_qmv_cache}/juce-8.0.6+ds-2" CACHE PATH "JUCE source tree")
endif()

if(NOT EXISTS "${QMV_JUCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "JUCE not found at ${QMV_JUCE_DIR}: run scripts/setup first")
endif()

add_subdirectory("${QMV_JUCE_DIR}" "${CMAKE_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)

# Debian's JUCE drops its bundled codecs: targets using audio formats link the system ones.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QMV_SYSTEM_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg libpng libjpeg zlib)

# qmv_add_embedded_files(target NAMESPACE ns FILES f1 f2 ...)
# Embeds files with JUCE's binary-data tool; the generated code is plain C++.
function(qmv_add_embedded_files target)
    cmake_parse_arguments(ARG "" "NAMESPACE;HEADER" "FILES" ${ARGN})
    juce_add_binary_data(${target} NAMESPACE ${ARG_NAMESPACE} HEADER_NAME ${ARG_HEADER} SOURCES ${ARG_FILES})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
