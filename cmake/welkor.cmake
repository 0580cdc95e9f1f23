# The two functions that carry the whole build.
#
#   welkor_add_module(welkor.render.panel)  builds src/welkor/render/panel.cpp
#   welkor_add_schema(welkor/proto/types.proto)  builds welkor.proto.types_wire
#
# Each module lands in ${WELKOR_TREE} (an importable tree under the build directory)
# and is installed at the same place in the wheel; the shared libraries the modules link
# land in welkor.libs/ beside the package, in the tree as in the wheel.

set(WELKOR_SRC ${PROJECT_SOURCE_DIR}/src)
set(WELKOR_TREE ${PROJECT_BINARY_DIR}/python)

# The modules' code lives in a few shared libraries, one per group of related modules, each
# compiled as one translation unit (tools/gen_unit.py): pybind11's headers cost seconds in every
# unit whatever it holds. Each module's own extension file is a small stub that calls its init
# function there. The groups follow the package, so a module always lands in the same library
# and importing it maps only its neighbours' code:
#
#   base       the package itself, its version and the scene-object base Wobj (what nearly
#              every script imports: it maps little code)
#   scene      the scene objects (the other welkor.render.*), load, save, the context, the socket
#   engine     the stand-in engine
#   explain    the explanation packages (welkor.explain.*) and ExplainBoard
#   tools      PredictBoard, WelkorViz and node_tap
#   util       analytics, utils, the array codec and the line counter
#
# A module matching no pattern stops the configure step: place it here first.
# -DWELKOR_UNIT_PER_MODULE=ON builds one unit (and library) per module instead: a change to one
# module then recompiles that module alone, for the edit loop.
set(WELKOR_GROUPS
  "base=^welkor$|^welkor[.]version$|^welkor[.]render[.]wobj$"
  "scene=^welkor[.]render[.]|^welkor[.](load|save|context|socket)$"
  "engine=^welkor[.]engine$"
  "explain=^welkor[.]explain([.]|$)|^welkor[.]explainboard$"
  "tools=^welkor[.](predictboard|WelkorViz|node_tap)$"
  "util=^welkor[.]analytics([.]|$)|^welkor[.](utils|array_codec|_lines)$")
option(WELKOR_UNIT_PER_MODULE "compile every module as a unit and library of its own (quick edits)" OFF)
set(WELKOR_LIB_DIR welkor.libs)

# The schema modules' builder, compiled once into a shared library (Python C API only).
add_library(welkor_schema SHARED ${WELKOR_SRC}/welkor/core/wire/schema.cpp)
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
  # A small module: code and read-only data in one segment, fewer pages mapped.
  target_link_options(${target} PRIVATE -Wl,-z,noseparate-code)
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
  _welkor_place(${target} ${package_dir} ${output_name})
  # Its unit (and library) is chosen once every module is known.
  file(RELATIVE_PATH rel ${WELKOR_SRC} ${source})
  set_target_properties(${target} PROPERTIES
    WELKOR_SOURCE ${rel} WELKOR_PACKAGE_DIR "${package_dir}" WELKOR_DOTTED ${dotted})
  set_property(GLOBAL APPEND PROPERTY WELKOR_UNIT_MODULES "${target}=${rel}")
endfunction()

# The group (library) of a module, by WELKOR_GROUPS.
function(_welkor_group dotted out)
  foreach(rule IN LISTS WELKOR_GROUPS)
    string(REGEX REPLACE "=.*" "" group "${rule}")
    string(REGEX REPLACE "^[^=]*=" "" pattern "${rule}")
    if(dotted MATCHES "${pattern}")
      set(${out} ${group} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "module ${dotted} belongs to no group: add it to WELKOR_GROUPS (cmake/welkor.cmake)")
endfunction()

# Once every module is known: the units, one shared library each.
function(_welkor_units)
  get_property(modules GLOBAL PROPERTY WELKOR_UNIT_MODULES)
  set(units "")
  foreach(entry IN LISTS modules)
    string(REGEX REPLACE "=.*" "" target "${entry}")
    get_property(source TARGET ${target} PROPERTY WELKOR_SOURCE)
    get_property(dotted TARGET ${target} PROPERTY WELKOR_DOTTED)
    if(WELKOR_UNIT_PER_MODULE)
      string(REGEX REPLACE "^welkor_" "" group ${target})
      if(group STREQUAL "welkor")
        set(group package)
      endif()
    else()
      _welkor_group(${dotted} group)
    endif()
    list(APPEND units ${group})
    list(APPEND unit_${group} "${target}=${source}")
    list(APPEND depends_${group} ${WELKOR_SRC}/${source})
    list(APPEND stubs_${group} ${target})
  endforeach()
  list(REMOVE_DUPLICATES units)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen_unit.py)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${WELKOR_SRC}/welkor/*.hpp)
  foreach(group IN LISTS units)
    set(lib welkor_unit_${group})
    set(unit ${PROJECT_BINARY_DIR}/gen/units/${group}.cpp)
    add_custom_command(
      OUTPUT ${unit}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gen/units
      COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_unit.py
              --root ${WELKOR_SRC} --out ${unit} ${unit_${group}}
      DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen_unit.py ${depends_${group}} ${headers}
      COMMENT "Generating module unit ${group}"
      VERBATIM)
    add_library(${lib} SHARED ${unit})
    target_link_libraries(${lib} PRIVATE pybind11::module)
    target_include_directories(${lib} PRIVATE ${WELKOR_SRC})
    target_compile_definitions(${lib} PRIVATE WELKOR_VERSION="${WELKOR_VERSION}")
    target_compile_options(${lib} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    set_target_properties(${lib} PROPERTIES
      OUTPUT_NAME welkor_${group}
      LIBRARY_OUTPUT_DIRECTORY ${WELKOR_TREE}/${WELKOR_LIB_DIR}
      CXX_VISIBILITY_PRESET hidden)
    install(TARGETS ${lib} LIBRARY DESTINATION ${WELKOR_LIB_DIR})
    foreach(target IN LISTS stubs_${group})
      get_property(package_dir TARGET ${target} PROPERTY WELKOR_PACKAGE_DIR)
      _welkor_link(${target} ${package_dir} ${lib})
    endforeach()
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
  target_sources(${target} PRIVATE ${WELKOR_SRC}/welkor/core/wire/schema.hpp)
  _welkor_link(${target} ${package_dir} welkor_schema)
  _welkor_place(${target} ${package_dir} ${stem}_wire)
  # The .proto file ships beside its module.
  configure_file(${WELKOR_SRC}/${proto} ${WELKOR_TREE}/${proto} COPYONLY)
  install(FILES ${WELKOR_SRC}/${proto} DESTINATION ${package_dir})
endfunction()
