# JUCE 8.0.6 from Debian's source package, fetched, unpacked and patched by scripts/setup. The
# patched tree's folder is named by the patch series (scripts/juce-patches), as scripts/setup
# names it: a new series means a new tree, never a stale one.

set(QMV_JUCE_SOURCE_DIR "" CACHE PATH "A JUCE source tree to build instead of the one scripts/setup patched")
# Older build folders cached the tree's path here; it is now derived on every configure.
unset(QMV_JUCE_DIR CACHE)

if(QMV_JUCE_SOURCE_DIR)
    set(QMV_JUCE_DIR "${QMV_JUCE_SOURCE_DIR}")
else()
    if(DEFINED ENV{QMV_CACHE_DIR})
        set(_qmv_cache "$ENV{QMV_CACHE_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(_qmv_cache "$ENV{XDG_CACHE_HOME}/qmvorrant")
    else()
        set(_qmv_cache "$ENV{HOME}/.cache/qmvorrant")
    endif()
    # The series' hash as scripts/setup takes it: the SHA-256 of the lines holding each patch
    # file's SHA-256, in name order.
    # CONFIGURE_DEPENDS: a patch added to the series configures again (and names a new tree).
    file(GLOB _qmv_juce_patches LIST_DIRECTORIES false CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/scripts/juce-patches/*.patch")
    list(SORT _qmv_juce_patches)
    set(_qmv_series "")
    foreach(_qmv_patch IN LISTS _qmv_juce_patches)
        file(SHA256 "${_qmv_patch}" _qmv_patch_hash)
        string(APPEND _qmv_series "${_qmv_patch_hash}\n")
    endforeach()
    string(SHA256 _qmv_series_hash "${_qmv_series}")
    string(SUBSTRING "${_qmv_series_hash}" 0 12 _qmv_series_hash)
    set(QMV_JUCE_DIR "${_qmv_cache}/juce-8.0.6+ds-2-${_qmv_series_hash}")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qmv_juce_patches})
endif()

if(NOT EXISTS "${QMV_JUCE_DIR}/.complete" AND NOT QMV_JUCE_SOURCE_DIR)
    message(FATAL_ERROR "JUCE with the current patch series not found at ${QMV_JUCE_DIR}: run scripts/setup")
endif()
if(NOT EXISTS "${QMV_JUCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "JUCE not found at ${QMV_JUCE_DIR}: run scripts/setup first")
endif()
message(STATUS "JUCE: ${QMV_JUCE_DIR}")

# A binary folder per tree: the framework's helper-tool build remembers the tree it was made from.
get_filename_component(_qmv_juce_tree "${QMV_JUCE_DIR}" NAME)
# (The framework's project() caches its folders once; the helper-tool build reads them.)
unset(JUCE_BINARY_DIR CACHE)
unset(JUCE_SOURCE_DIR CACHE)
add_subdirectory("${QMV_JUCE_DIR}" "${CMAKE_BINARY_DIR}/juce/${_qmv_juce_tree}" EXCLUDE_FROM_ALL)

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
