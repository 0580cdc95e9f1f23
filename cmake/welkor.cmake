# The two functions that carry the whole build.
#
#   welkor_add_module(welkor.render.panel)  builds src/welkor/render/panel.cpp
#   welkor_add_schema(welkor/proto/types.proto)  builds welkor.proto.types_wire
#
# Each module lands in ${WELKOR_TREE} (an importable tree under the build directory)
# and is installed at the same place in the wheel.

set(WELKOR_SRC ${PROJECT_SOURCE_DIR}/src)
set(WELKOR_TREE ${PROJECT_BINARY_DIR}/python)

# pybind11's headers dominate compile time: precompile them once for all modules.
add_library(welkor_pch OBJECT ${WELKOR_SRC}/welkor/core/pch.cpp)
target_link_libraries(welkor_pch PRIVATE pybind11::module)
set_target_properties(welkor_pch PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
target_include_directories(welkor_pch PRIVATE ${WELKOR_SRC})
target_compile_options(welkor_pch PRIVATE -Wall -Wextra -Wno-unused-parameter)
target_precompile_headers(welkor_pch PRIVATE ${WELKOR_SRC}/welkor/core/pch.hpp)

# The schema modules' builder, compiled once into a shared library (Python C API only). It sits
# in welkor.libs/ beside the package, where wheel repair tools put shared libraries, so nothing
# inside the package is a .so that is not a module; each schema module finds it through its
# rpath, in the build tree as in the wheel.
set(WELKOR_SCHEMA_LIB_DIR welkor.libs)
add_library(welkor_schema SHARED ${WELKOR_SRC}/welkor/core/schema.cpp)
target_link_libraries(welkor_schema PRIVATE Python::Module)
target_include_directories(welkor_schema PRIVATE ${WELKOR_SRC})
target_compile_options(welkor_schema PRIVATE -Wall -Wextra)
set_target_properties(welkor_schema PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${WELKOR_TREE}/${WELKOR_SCHEMA_LIB_DIR}
  CXX_VISIBILITY_PRESET hidden)
install(TARGETS welkor_schema LIBRARY DESTINATION ${WELKOR_SCHEMA_LIB_DIR})

function(_welkor_place target package_dir output_name)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    LIBRARY_OUTPUT_DIRECTORY ${WELKOR_TREE}/${package_dir}
    CXX_VISIBILITY_PRESET hidden
    DEFINE_SYMBOL "")
  target_include_directories(${target} PRIVATE ${WELKOR_SRC})
  target_compile_definitions(${target} PRIVATE WELKOR_VERSION="${WELKOR_VERSION}")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  install(TARGETS ${target} LIBRARY DESTINATION ${package_dir})
endfunction()

# A module by its dotted name; a package's own module is its __init__.cpp.
function(welkor_add_module dotted)
  string(REPLACE "." "/" path ${dotted})
  if(EXISTS ${WELKOR_SRC}/${path}/__init__.cpp)
    set(source ${WELKOR_SRC}/${path}/__init__.cpp)
    set(package_dir ${path})
    set(output_name __init__)
  else()
    set(source ${WELKOR_SRC}/${path}.cpp)
    get_filename_component(package_dir ${path} DIRECTORY)
    get_filename_component(output_name ${path} NAME)
  endif()
  string(REPLACE "." "_" target ${dotted})
  pybind11_add_module(${target} MODULE NO_EXTRAS ${source} ${ARGN})
  target_precompile_headers(${target} REUSE_FROM welkor_pch)
  _welkor_place(${target} ${package_dir} ${output_name})
endfunction()

# A schema module generated at build time from a .proto file (path under src/).
function(welkor_add_schema proto)
  get_filename_component(stem ${proto} NAME_WE)
  get_filename_component(package_dir ${proto} DIRECTORY)
  set(generated ${PROJECT_BINARY_DIR}/gen/${package_dir}/${stem}_wire.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gen/${package_dir}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_schema.py
            --include ${WELKOR_SRC} --proto ${proto} --out ${generated}
    DEPENDS ${WELKOR_SRC}/${proto} ${PROJECT_SOURCE_DIR}/tools/gen_schema.py
    COMMENT "Generating ${stem}_wire from ${proto}"
    VERBATIM)
  string(REPLACE "/" "_" target ${package_dir}_${stem}_wire)
  # The Python C API alone: no binding library, no precompiled header.
  Python_add_library(${target} MODULE WITH_SOABI ${generated})
  target_sources(${target} PRIVATE ${WELKOR_SRC}/welkor/core/schema.hpp)
  target_link_libraries(${target} PRIVATE welkor_schema)
  file(RELATIVE_PATH to_lib ${WELKOR_TREE}/${package_dir} ${WELKOR_TREE}/${WELKOR_SCHEMA_LIB_DIR})
  set(rpath "$ORIGIN")
  if(to_lib)
    set(rpath "$ORIGIN/${to_lib}")
  endif()
  set_target_properties(${target} PROPERTIES BUILD_RPATH "${rpath}" INSTALL_RPATH "${rpath}")
  _welkor_place(${target} ${package_dir} ${stem}_wire)
  # The .proto file ships beside its module.
  configure_file(${WELKOR_SRC}/${proto} ${WELKOR_TREE}/${proto} COPYONLY)
  install(FILES ${WELKOR_SRC}/${proto} DESTINATION ${package_dir})
endfunction()
