# The plug-in's library without what a user does not need: after each link its symbol table and any
# debugging sections are copied into a file of their own beside the bundle, stripped from the library,
# and the library names that file (.gnu_debuglink), so a debugger or profiler that is pointed at the
# folder finds them. Sanitizer builds keep their symbols where they are.
option(QMV_STRIP_PLUGIN "Strip the plug-in's library, keeping its symbols in a file of their own" ON)

# qmv_strip_apart(target debug_dir): strips target's library after each link (and, where the tests
# are built, checks it with plugin_library_stripped_apart).
function(qmv_strip_apart target debug_dir)
    if(NOT QMV_STRIP_PLUGIN OR QMV_SANITIZE OR NOT TARGET ${target})
        return()
    endif()
    find_program(QMV_OBJCOPY NAMES objcopy REQUIRED)
    set(library "$<TARGET_FILE:${target}>")
    set(symbols "${debug_dir}/$<TARGET_FILE_NAME:${target}>.debug")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${debug_dir}"
        COMMAND "${QMV_OBJCOPY}" --only-keep-debug "${library}" "${symbols}"
        COMMAND "${QMV_OBJCOPY}" --strip-unneeded "${library}"
        COMMAND "${QMV_OBJCOPY}" "--add-gnu-debuglink=${symbols}" "${library}"
        COMMENT "Stripping $<TARGET_FILE_NAME:${target}>, its symbols kept in ${debug_dir}"
        VERBATIM)
    set_property(GLOBAL PROPERTY QMV_STRIPPED_LIBRARY "${library}")
    set_property(GLOBAL PROPERTY QMV_STRIPPED_SYMBOLS "${symbols}")
endfunction()

# qmv_add_stripped_check(): the test that the library was stripped apart, where it was (call it
# where the tests are registered).
function(qmv_add_stripped_check)
    get_property(library GLOBAL PROPERTY QMV_STRIPPED_LIBRARY)
    get_property(symbols GLOBAL PROPERTY QMV_STRIPPED_SYMBOLS)
    if(library)
        add_test(NAME plugin_library_stripped_apart
            COMMAND "${CMAKE_COMMAND}" "-DLIBRARY=${library}" "-DSYMBOLS=${symbols}"
                    -P "${PROJECT_SOURCE_DIR}/cmake/QmvCheckStripped.cmake")
    endif()
endfunction()
