# Small helpers shared by every folder of the project.

function(qmv_add_subdirectory_if_present dir)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
        add_subdirectory(${dir})
    endif()
endfunction()

# Warnings for our own targets only (never for JUCE or generated code).
function(qmv_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# qmv_add_gtest(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [VECTOR_PATHS])
# One GoogleTest executable, registered with CTest as one test. VECTOR_PATHS registers it twice more,
# as name_baseline_path and name_avx2_path, with the hot loops forced onto that vector path
# (patch/core/VectorPath.h; unforced, they take the widest the processor has).
function(qmv_add_gtest name)
    cmake_parse_arguments(ARG "VECTOR_PATHS" "" "SOURCES;LIBS;LABELS" ${ARGN})
    # The ThreadSanitizer configuration builds only the tests about threads.
    if(QMV_SANITIZE STREQUAL "thread" AND NOT "threads" IN_LIST ARG_LABELS)
        return()
    endif()
    find_package(GTest REQUIRED)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qmv_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
    qmv_set_warnings(${name})
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    qmv_set_tsan_options(${name})
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    # The tests that run the FFT filter (label fft): built together by the target qmv_fft_tests.
    if("fft" IN_LIST ARG_LABELS)
        set_property(GLOBAL APPEND PROPERTY QMV_FFT_TESTS ${name})
    endif()
    if(ARG_VECTOR_PATHS AND NOT QMV_SANITIZE STREQUAL "thread")
        foreach(path baseline avx2)
            add_test(NAME ${name}_${path}_path COMMAND ${name} --gtest_brief=1)
            set_tests_properties(${name}_${path}_path PROPERTIES ENVIRONMENT "QMV_VECTOR_PATH=${path}"
                LABELS "${ARG_LABELS};vector_paths")
        endforeach()
    endif()
endfunction()

# qmv_set_tsan_options(test...)
# In a ThreadSanitizer build, the tests run with the project's suppressions (QMV_TSAN_OPTIONS, set in
# tests/CMakeLists.txt), after any options of the caller's own environment. A property of its own,
# so that a test's ENVIRONMENT set later does not drop it.
function(qmv_set_tsan_options)
    if(QMV_TSAN_OPTIONS)
        set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
            "TSAN_OPTIONS=string_append: ${QMV_TSAN_OPTIONS}")
    endif()
endfunction()

# qmv_add_benchmark(name SOURCES a.cpp LIBS lib1)
# A Google Benchmark executable; CTest runs it once briefly so it cannot rot.
function(qmv_add_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench")
    qmv_set_warnings(${name})
    if(QMV_BUILD_TESTS)
        add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001)
        set_tests_properties(${name}_smoke PROPERTIES LABELS bench)
    endif()
endfunction()

# The SKIP_REGULAR_EXPRESSION of tests that skip where a facility is missing (GoogleTest's word).
set(QMV_SKIPPED_REGEX "\\[  SKIPPED \\]")

# qmv_add_unavailable_test(name WHAT text [LABELS l1 l2])
# Stands in for a test that this machine cannot build or run: fails where CI runs, naming what is
# missing, and is reported as skipped elsewhere.
function(qmv_add_unavailable_test name)
    cmake_parse_arguments(ARG "" "WHAT" "LABELS" ${ARGN})
    add_test(NAME ${name} COMMAND "${CMAKE_COMMAND}" "-DWHAT=${ARG_WHAT}" -P "${PROJECT_SOURCE_DIR}/cmake/QmvUnavailable.cmake")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "${QMV_SKIPPED_REGEX}")
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()

# qmv_add_session_test(name WRAPPER script TIMEOUT seconds COMMAND command [argument...])
# A test run by one of the test wrappers (tests/plugin/run_with_display.sh,
# tests/editor/run_browser_test.sh; see tests/support/test_session.sh): in a session of its own that
# is ended with it. The wrapper's deadline comes a minute before CTest's time-out: CTest ends a test
# at its time-out with SIGKILL, which would leave the wrapper no chance to clean up.
function(qmv_add_session_test name)
    cmake_parse_arguments(ARG "" "WRAPPER;TIMEOUT" "COMMAND" ${ARGN})
    if(NOT ARG_TIMEOUT GREATER 120)
        message(FATAL_ERROR "qmv_add_session_test(${name}): TIMEOUT must be more than 120 seconds")
    endif()
    math(EXPR deadline "${ARG_TIMEOUT} - 60")
    add_test(NAME ${name} COMMAND sh "${ARG_WRAPPER}" --deadline ${deadline} ${ARG_COMMAND})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# qmv_find_rtsan_runtime(<var>)
# The real-time sanitizer's runtime (clang's, linked into this g++ build): QMV_RTSAN_RUNTIME when
# set (empty when that file does not exist), else the newest libclang_rt.rtsan-x86_64.a under the
# installed llvm versions; empty when there is none (scripts/setup installs one).
set(QMV_RTSAN_MISSING "no real-time sanitizer runtime: libclang_rt.rtsan-x86_64.a under /usr/lib/llvm-* (scripts/setup installs libclang-rt-19-dev)")
set(QMV_RTSAN_RUNTIME "" CACHE FILEPATH "The real-time sanitizer's runtime library (empty: the newest installed)")
function(qmv_find_rtsan_runtime var)
    if(QMV_RTSAN_RUNTIME)
        if(EXISTS "${QMV_RTSAN_RUNTIME}")
            set(${var} "${QMV_RTSAN_RUNTIME}" PARENT_SCOPE)
        else()
            set(${var} "" PARENT_SCOPE)
        endif()
        return()
    endif()
    file(GLOB runtimes "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.rtsan-x86_64.a")
    list(SORT runtimes COMPARE NATURAL ORDER DESCENDING)
    list(LENGTH runtimes count)
    if(count GREATER 0)
        list(GET runtimes 0 newest)
    else()
        set(newest "")
    endif()
    set(${var} "${newest}" PARENT_SCOPE)
endfunction()

# qmv_vector_path_sources(BASELINE file AVX2 file AVX512 file)
# The three builds of one set of hot loops (patch/core/VectorPath.h): each file for its instruction
# set, all without fused multiply-add, so every path computes every value exactly as the baseline
# does. Call it in the folder whose target compiles the files.
function(qmv_vector_path_sources)
    cmake_parse_arguments(ARG "" "BASELINE;AVX2;AVX512" "" ${ARGN})
    set_source_files_properties(${ARG_BASELINE} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
    set_source_files_properties(${ARG_AVX2} PROPERTIES COMPILE_OPTIONS "-mavx2;-ffp-contract=off")
    set_source_files_properties(${ARG_AVX512} PROPERTIES COMPILE_OPTIONS
        "-mavx512f;-mavx512dq;-mavx512vl;-mavx512bw;-ffp-contract=off")
endfunction()
