# dl_add_to_umbrella(<umbrella> <target>): the custom target <umbrella> (made on first
# use) builds <target>.
function(dl_add_to_umbrella umbrella target)
  if(NOT TARGET ${umbrella})
    add_custom_target(${umbrella})
  endif()
  add_dependencies(${umbrella} ${target})
endfunction()

# dl_add_unit_test_program(<target>): ctest runs the program; `unit_tests` builds it.
function(dl_add_unit_test_program target)
  dl_add_to_umbrella(unit_tests ${target})
endfunction()

# dl_add_test_driver(<target>): a program the Python tests drive (tests/py/conftest.py
# finds it in the build folder); `test_drivers` builds every one.
function(dl_add_test_driver target)
  dl_add_to_umbrella(test_drivers ${target})
endfunction()

# dl_unity_build(<target>): with DAUBLINE_UNITY_BUILD, compiles the target's sources in
# batches of 8, one unity source each, so that the common headers, which take most of a
# file's compile time, are parsed once a batch. A unity source names its files relative
# to the checkout (CMake 4.0 and later), so that every build folder and every checkout
# shares its object through the compiler cache. Generated sources keep objects of their
# own (dl_generate). GCC's -Wsubobject-linkage speaks of a type of an anonymous namespace
# used outside the main file, which every file of a unity source is.
function(dl_unity_build target)
  if(DAUBLINE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 4.0)
      set_target_properties(${target} PROPERTIES UNITY_BUILD_RELOCATABLE ON)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# dl_layer_check(<name> <target>): before <target> compiles a file, tools/check_layers.py
# checks the includes of src/<name> and its link line against the layer order (a library
# includes and links only the libraries under it). An include from above fails the build
# there, naming the file and line, the two libraries and the rule, before the compiler
# would miss a header the library does not link. Run again when a file of the folder, a
# CMake file of src/ or the check changes.
function(dl_layer_check name target)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.h ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${name}/*.def ${PROJECT_SOURCE_DIR}/src/${name}/*.inc)
  file(GLOB _cmake_files ${PROJECT_SOURCE_DIR}/src/*/CMakeLists.txt)
  set(_stamp ${CMAKE_BINARY_DIR}/layer_checks/${name}.checked)
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check_layers.py --library ${name} --stamp ${_stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/check_layers.py ${PROJECT_SOURCE_DIR}/tools/check_local_names.py
            ${_files} ${_cmake_files}
    COMMENT "Checking the includes of src/${name} against the layer order"
    VERBATIM)
  add_custom_target(${target}_layer_check DEPENDS ${_stamp})
  add_dependencies(${target} ${target}_layer_check)
endfunction()

# dl_library(<name> [DEPS <targets>...] [EXCLUDE <regex>] [TEST_DEPS <targets>...]
#            [TESTS_APART <files>...])
#   Builds src/<name>/**.cpp (but the files whose path matches EXCLUDE) into the static
#   library dl_<name>, as unity sources (dl_unity_build). With DAUBLINE_TESTS,
#   tests/cpp/<name>/*.cpp become the test binary test_<name>, registered with ctest, as
#   unity sources too; the files named in TESTS_APART (names in tests/cpp/<name>/) are
#   compiled on their own: they define helpers of an anonymous namespace under names that
#   other test files of the program define too (a unity source fails on the second one
#   with "redefinition of ...").
#   A test file with a line `// Labels: tsan` tests concurrent code: with DAUBLINE_TSAN
#   the test binary holds only such files, labelled `tsan` for ctest and built by the
#   target `tsan_tests` (a library without them has no test binary there). The target
#   `unit_tests` builds every program ctest runs (test binaries and fuzz targets).
function(dl_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;TEST_DEPS;TESTS_APART" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/fuzz/")
  if(ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(dl_${name} STATIC ${_srcs})
  dl_unity_build(dl_${name})
  dl_layer_check(${name} dl_${name})
  target_include_directories(dl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(dl_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(DAUBLINE_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/${name}/*.cpp)
    if(DAUBLINE_TSAN)
      set(_labelled)
      foreach(_test IN LISTS _tests)
        file(STRINGS ${_test} _label REGEX "^// Labels: (.* )?tsan( |$)")
        if(_label)
          list(APPEND _labelled ${_test})
        endif()
      endforeach()
      set(_tests ${_labelled})
    endif()
    if(_tests)
      add_executable(test_${name} ${_tests})
      dl_unity_build(test_${name})
      foreach(_apart IN LISTS ARG_TESTS_APART)
        set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/cpp/${name}/${_apart} PROPERTIES
                                    SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
      target_link_libraries(test_${name} PRIVATE dl_${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
      target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
      # The test files themselves are built at -Og (the library under test keeps the build
      # type's optimisation): they compile in about half the time of -O3. The same flags in
      # every configuration, so that a sanitizer build takes the test files it does not
      # instrument from the plain build's compiler cache.
      target_compile_options(test_${name} PRIVATE -Og)
      set_target_properties(test_${name} PROPERTIES BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)
      add_test(NAME ${name} COMMAND test_${name})
      dl_add_unit_test_program(test_${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT 600)
      if(DAUBLINE_TSAN)
        set_tests_properties(${name} PROPERTIES LABELS tsan)
        if(NOT TARGET tsan_tests)
          add_custom_target(tsan_tests)
        endif()
        add_dependencies(tsan_tests test_${name})
      endif()
    endif()
  endif()
endfunction()

# dl_generate(<out_var> SCRIPT <tools/x.py> OUT_DIR <dir> [ARGS <args>...] [DEPENDS <files>...]
#             COMMENT <text>)
#   Runs a code generator that reads the node catalogue. The generator names its outputs
#   with --list-outputs (at configure time; the names may depend on the catalogue, such as
#   one header per category, so a change of the catalogue configures again); it is re-run
#   when the catalogue, its loader, the generator or DEPENDS change. Sets <out_var> to the
#   generated files, each compiled on its own (never in a unity source).
function(dl_generate out_var)
  cmake_parse_arguments(ARG "" "SCRIPT;OUT_DIR;COMMENT" "ARGS;DEPENDS" ${ARGN})
  set(_data ${PROJECT_SOURCE_DIR}/catalogue/catalogue.toml)
  execute_process(
    COMMAND ${Python_EXECUTABLE} ${ARG_SCRIPT} --list-outputs
    OUTPUT_VARIABLE _names OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${ARG_SCRIPT} --list-outputs failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_SCRIPT} ${_data})
  list(TRANSFORM _names PREPEND ${ARG_OUT_DIR}/ OUTPUT_VARIABLE _files)
  set_source_files_properties(${_files} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_custom_command(
    OUTPUT ${_files}
    COMMAND ${Python_EXECUTABLE} ${ARG_SCRIPT} --catalogue ${_data} ${ARG_ARGS} --out ${ARG_OUT_DIR}
    DEPENDS ${_data} ${PROJECT_SOURCE_DIR}/tools/catalogue.py ${ARG_SCRIPT} ${ARG_DEPENDS}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  set(${out_var} ${_files} PARENT_SCOPE)
endfunction()

# dl_fuzz_target(<name> SOURCE <file> LIBS <targets>... [SEEDS <files or folders>...] [TSAN])
#   A fuzz target defining LLVMFuzzerTestOneInput and dl::fuzz::standalone_target. With
#   clang and DAUBLINE_FUZZ it is a libFuzzer target; otherwise it is linked with the
#   standalone driver (kit/fuzz/fuzz_driver.cpp), which mutates the seeds for a bounded
#   time. With the tests it runs for 10 seconds under ctest (test `<name>`). TSAN: it
#   drives concurrent code, so with DAUBLINE_TSAN it is labelled `tsan` and built by
#   `tsan_tests` (it must be among the instrumented targets: a shared pointer released in
#   code built without the sanitizer looks like a race to it).
function(dl_fuzz_target name)
  cmake_parse_arguments(ARG "TSAN" "SOURCE" "LIBS;SEEDS" ${ARGN})
  if(NOT (DAUBLINE_FUZZ OR DAUBLINE_TESTS))
    return()
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND DAUBLINE_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(_args -max_total_time=10 -seed=1)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/kit/fuzz/fuzz_driver.cpp)
    set(_args --seconds 10 --seed 1)
  endif()
  if(DAUBLINE_TESTS)
    add_test(NAME ${name} COMMAND ${name} ${_args} ${ARG_SEEDS})
    dl_add_unit_test_program(${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120)
    if(DAUBLINE_TSAN AND ARG_TSAN)
      set_tests_properties(${name} PROPERTIES LABELS tsan)
      if(NOT TARGET tsan_tests)
        add_custom_target(tsan_tests)
      endif()
      add_dependencies(tsan_tests ${name})
    endif()
  endif()
endfunction()
