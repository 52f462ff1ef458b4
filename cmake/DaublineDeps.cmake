find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(JPEG REQUIRED)
find_package(nlohmann_json REQUIRED)
# The code generators and the layer check (dl_layer_check) run under it.
find_package(Python 3.11 COMPONENTS Interpreter REQUIRED)

# wgpu-native ships inside the pinned `wgpu` wheel: its resources folder holds
# webgpu.h, wgpu.h and the shared library.
if(NOT WGPU_RESOURCES_DIR)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import os, wgpu.resources as r; print(os.path.dirname(r.__file__))"
    OUTPUT_VARIABLE WGPU_RESOURCES_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _wgpu_rc)
  if(NOT _wgpu_rc EQUAL 0 OR NOT EXISTS ${WGPU_RESOURCES_DIR}/wgpu.h)
    message(FATAL_ERROR "The `wgpu` Python package (which carries wgpu-native) is not installed for ${Python_EXECUTABLE}")
  endif()
endif()
set(WGPU_RESOURCES_DIR ${WGPU_RESOURCES_DIR} CACHE PATH "Folder holding webgpu.h, wgpu.h and libwgpu_native")
file(GLOB WGPU_NATIVE_LIBRARY ${WGPU_RESOURCES_DIR}/libwgpu_native*.so)
# Give the library a stable private copy in the build tree so that RPATHs can find it.
set(WGPU_INCLUDE_DIR ${CMAKE_BINARY_DIR}/wgpu_include)
file(MAKE_DIRECTORY ${WGPU_INCLUDE_DIR}/webgpu)
configure_file(${WGPU_RESOURCES_DIR}/webgpu.h ${WGPU_INCLUDE_DIR}/webgpu/webgpu.h COPYONLY)
configure_file(${WGPU_RESOURCES_DIR}/wgpu.h ${WGPU_INCLUDE_DIR}/webgpu/wgpu.h COPYONLY)
configure_file(${WGPU_NATIVE_LIBRARY} ${CMAKE_BINARY_DIR}/lib/libwgpu_native.so COPYONLY)
add_library(wgpu_native SHARED IMPORTED GLOBAL)
set_target_properties(wgpu_native PROPERTIES
  IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/lib/libwgpu_native.so
  IMPORTED_NO_SONAME TRUE
  INTERFACE_INCLUDE_DIRECTORIES ${WGPU_INCLUDE_DIR})
