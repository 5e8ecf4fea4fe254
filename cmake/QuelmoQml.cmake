# QML modules built as static libraries that are their own QML plugin.

# quelmo_add_qml_library(<target> URI <uri> INCLUDE_DIR <dir> [NO_CACHEGEN]
#                        [SOURCES files…] [QML_SOURCES files…] [QML_FILES files…]
#                        [RESOURCES files…] [LIBS libraries…])
# SOURCES are the library's own, QML_SOURCES the C++ types the module registers; LIBS are public.
# The module is served under qrc:/qt/qml (add that import path to the engine) and written to
# build/qml/<uri as a path>.
function(quelmo_add_qml_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CACHEGEN" "URI;INCLUDE_DIR" "SOURCES;QML_SOURCES;QML_FILES;RESOURCES;LIBS")
  find_package(Qt6 6.4 REQUIRED COMPONENTS Qml)

  add_library(${target} STATIC ${arg_SOURCES})
  target_include_directories(${target} PUBLIC ${arg_INCLUDE_DIR})
  target_link_libraries(${target} PUBLIC Qt6::Qml ${arg_LIBS})

  # QML files kept in a sub-folder are served by their file name.
  foreach(file IN LISTS arg_QML_FILES)
    get_filename_component(name ${file} NAME)
    if(NOT name STREQUAL file)
      set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS ${name})
    endif()
  endforeach()

  string(REPLACE "." "/" uri_path ${arg_URI})
  set(extra)
  if(arg_NO_CACHEGEN)
    list(APPEND extra NO_CACHEGEN)
  endif()
  qt_add_qml_module(${target}
    URI ${arg_URI}
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/${uri_path}
    PLUGIN_TARGET ${target}
    ${extra}
    SOURCES ${arg_QML_SOURCES}
    QML_FILES ${arg_QML_FILES}
    RESOURCES ${arg_RESOURCES})
  # Built statically, the library's plugin class must be a static plugin.
  target_compile_definitions(${target} PRIVATE QT_STATICPLUGIN)
endfunction()

# quelmo_add_screen_module(<Area> [SOURCES …] [QML_SOURCES …] [QML_FILES …] [LIBS …])
# The screens of one area of the application: the library quelmo_<area> with the QML module
# Quelmo.<Area>, over the design system; its headers are included as <Area/Header.h>.
function(quelmo_add_screen_module area)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;QML_SOURCES;QML_FILES;LIBS")
  find_package(Qt6 6.4 REQUIRED COMPONENTS Qml Quick)
  find_package(QCoro6 0.8 REQUIRED COMPONENTS Core Qml)
  string(TOLOWER ${area} name)
  quelmo_add_qml_library(quelmo_${name}
    URI Quelmo.${area}
    INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/..
    SOURCES ${arg_SOURCES}
    QML_SOURCES ${arg_QML_SOURCES}
    QML_FILES ${arg_QML_FILES}
    LIBS Qt6::Quick QCoro6::Core QCoro6::Qml quelmo_design ${arg_LIBS})
endfunction()
