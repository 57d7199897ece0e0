# cmake -DWHAT=<what is missing> -P QmvUnavailable.cmake: the stand-in for a check that cannot run
# on this machine. Where CI runs (CI set) it fails, naming what is missing; elsewhere it reports
# itself skipped (its test's SKIP_REGULAR_EXPRESSION matches the line below).
if("$ENV{CI}" STREQUAL "" OR "$ENV{CI}" MATCHES "^(false|0)$")
    message("[  SKIPPED ] ${WHAT}")
else()
    message(FATAL_ERROR "cannot run where CI runs: ${WHAT}")
endif()
