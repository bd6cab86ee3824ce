# The python-can interface (python/): its tests run Debian's python3 and
# python-can against the simulated adapter and this build's library. Not in
# sanitizer builds (the interpreter would need the sanitizer's runtime
# preloaded) nor when cross-compiling.
set(ZEP_PYTHON3 /usr/bin/python3 CACHE FILEPATH "The python3 with python-can that runs the python tests")
if(TARGET zepslcan-sim AND NOT ZEP_SANITIZE AND NOT ZEP_TSAN AND NOT CMAKE_CROSSCOMPILING
   AND EXISTS ${ZEP_PYTHON3})
  foreach(module bus filters pythoncan install serve)
    add_test(NAME python_${module} COMMAND ${ZEP_PYTHON3} -m unittest -v test_${module}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/python/tests)
    set_tests_properties(python_${module} PROPERTIES
      LABELS python
      TIMEOUT 900
      ENVIRONMENT "ZEPSLCAN_LIBRARY=$<TARGET_FILE:zepslcan>;ZEPSLCAN_SIM=$<TARGET_FILE:zepslcan-sim>;ZEPCAN=$<TARGET_FILE:zepcan>;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
