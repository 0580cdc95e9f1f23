# The two functions that carry the whole build.
#
#   welkor_add_module(welkor.render.panel)  builds src/welkor/render/panel.cpp
#   welkor_add_schema(welkor/proto/types.proto)  builds welkor.proto.types_wire
#
# Each module lands in ${WELKOR_TREE} (an importable tree under the build directory)
# and is installed at the same place in the wheel.

set(WELKOR_SRC ${PROJECT_SOURCE_DIR}/src)
set(WELKOR_TREE ${PROJECT_BINARY_DIR}/python)

# The modules' code lives in one shared library, compiled as a few large translation units
# (tools/gen_unit.py): pybind11's headers cost seconds in every unit whatever it holds, and one
# copy of its runtime serves every module. Each module's own extension file is a small stub
# that calls its init function there. The library sits in welkor.libs/ beside the package.
set(WELKOR_UNITS 4 CACHE STRING "translation units the module library is compiled as")
set(WELKOR_LIB_DIR welkor.libs)
add_library(welkor_modules SHARED)
target_link_libraries(welkor_modules PRIVATE pybind11::module)
target_include_directories(welkor_modules PRIVATE ${WELKOR_SRC})
target_compile_definitions(welkor_modules PRIVATE WELKOR_VERSION="${WELKOR_VERSION}")
target_compile_options(welkor_modules PRIVATE -Wall -Wextra -Wno-unused-parameter)
set_target_properties(welkor_modules PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${WELKOR_TREE}/${WELKOR_LIB_DIR}
  CXX_VISIBILITY_PRESET hidden)
install(TARGETS welkor_modules LIBRARY DESTINATION ${WELKOR_LIB_DIR})

# The schema modules' builder, compiled once into a shared library (Python C API only).
add_library(welkor_schema SHARED ${WELKOR_SRC}/welkor/core/schema.cpp)
target_link_libraries(welkor_schema PRIVATE Python::Module)
target_include_directories(welkor_schema PRIVATE ${WELKOR_SRC})
target_compile_options(welkor_schema PRIVATE -Wall -Wextra)
set_target_properties(welkor_schema PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${WELKOR_TREE}/${WELKOR_LIB_DIR}
  CXX_VISIBILITY_PRESET hidden)
install(TARGETS welkor_schema LIBRARY DESTINATION ${WELKOR_LIB_DIR})

# A module's extension file finds the libraries through its rpath, in the build tree as in the
# wheel. welkor.libs/ is where wheel repair tools put shared libraries: nothing inside the
# package is a .so that is not a module.
function(_welkor_link target package_dir lib)
  target_link_libraries(${target} PRIVATE ${lib})
  file(RELATIVE_PATH to_lib ${WELKOR_TREE}/${package_dir} ${WELKOR_TREE}/${WELKOR_LIB_DIR})
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN/${to_lib}" INSTALL_RPATH "$ORIGIN/${to_lib}")
endfunction()

function(_welkor_place target package_dir output_name)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    LIBRARY_OUTPUT_DIRECTORY ${WELKOR_TREE}/${package_dir}
    CXX_VISIBILITY_PRESET hidden
    DEFINE_SYMBOL "")
  target_include_directories(${target} PRIVATE ${WELKOR_SRC})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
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
  string(REGEX REPLACE ".*\\." "" short ${dotted})
  # The stub: the init function Python looks for, handing over to the library.
  set(stub ${PROJECT_BINARY_DIR}/gen/stubs/${target}.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Generated: the module ${dotted}, whose code is in the module library.
struct _object;
extern \"C\" _object* welkor_module_${target}();
extern \"C\" __attribute__((visibility(\"default\"))) _object* PyInit_${short}() { return welkor_module_${target}(); }
")
  Python_add_library(${target} MODULE WITH_SOABI ${stub})
  _welkor_link(${target} ${package_dir} welkor_modules)
  _welkor_place(${target} ${package_dir} ${output_name})
  file(RELATIVE_PATH rel ${WELKOR_SRC} ${source})
  set_property(GLOBAL APPEND PROPERTY WELKOR_UNIT_MODULES "${target}=${rel}")
  # Extra sources go into the library.
  if(ARGN)
    target_sources(welkor_modules PRIVATE ${ARGN})
  endif()
endfunction()

# Once every module is known: the library's translation units.
function(_welkor_units)
  get_property(modules GLOBAL PROPERTY WELKOR_UNIT_MODULES)
  list(LENGTH modules count)
  if(count EQUAL 0)
    return()
  endif()
  set(units ${WELKOR_UNITS})
  if(count LESS units)
    set(units ${count})
  endif()
  set(depends ${PROJECT_SOURCE_DIR}/tools/gen_unit.py)
  foreach(m IN LISTS modules)
    string(REGEX REPLACE "^[^=]*=" "" rel ${m})
    list(APPEND depends ${WELKOR_SRC}/${rel})
  endforeach()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${WELKOR_SRC}/welkor/*.hpp)
  math(EXPR last "${units} - 1")
  foreach(i RANGE ${last})
    set(unit ${PROJECT_BINARY_DIR}/gen/units/unit_${i}.cpp)
    add_custom_command(
      OUTPUT ${unit}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gen/units
      COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_unit.py
              --root ${WELKOR_SRC} --units ${units} --unit ${i} --out ${unit} ${modules}
      DEPENDS ${depends} ${headers}
      COMMENT "Generating module unit ${i}"
      VERBATIM)
    target_sources(welkor_modules PRIVATE ${unit})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _welkor_units)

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
  _welkor_link(${target} ${package_dir} welkor_schema)
  _welkor_place(${target} ${package_dir} ${stem}_wire)
  # The .proto file ships beside its module.
  configure_file(${WELKOR_SRC}/${proto} ${WELKOR_TREE}/${proto} COPYONLY)
  install(FILES ${WELKOR_SRC}/${proto} DESTINATION ${package_dir})
endfunction()
