# qm_add_folder_library(NAME [SUBDIRS ...] LINKS ...)
# A static library built from every .cpp/.h in the calling folder (and the listed subfolders).
function(qm_add_folder_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;LINKS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(sub IN LISTS ARG_SUBDIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.h)
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${patterns})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(sources)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${patterns})
    add_library(${name} STATIC ${files})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  else()
    # Nothing built here yet: an interface library keeps the levels linkable.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# qm_add_test_folder(NAME LINKS ... [PLAIN] [LABELS ...] [SOURCES ...])
# One GoogleTest executable from every *_test.cpp in the calling folder, its cases registered with CTest.
# Tests run inside a QApplication (offscreen) unless PLAIN is given (no Qt at all).
function(qm_add_test_folder name)
  cmake_parse_arguments(ARG "PLAIN" "" "LINKS;LABELS;SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(${name} ${sources} ${ARG_SOURCES})
  if(NOT ARG_PLAIN)
    # Readable failure messages for Qt values.
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/qt_printers.h)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  if(ARG_PLAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LINKS} qm_test_support GTest::gtest GTest::gmock)
  endif()
  target_compile_definitions(${name} PRIVATE QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QM_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # The test main sets the offscreen platform and, as root, the web engine's sandbox switch.
  # Parameterised cases keep the names their generators give; without NO_PRETTY_VALUES the CTest
  # name would carry the printed parameter (pointer bytes that change with every build), so CTest
  # could not reuse their timings to schedule the longest first.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# qm_add_qml_resources(TARGET NAME FOLDERS ...)
# Puts every .qml file of the listed folders into the target's resources as "qrc:/qml/<file>",
# one flat folder, so each view is a QML type named by its file and every QML file sees the
# others. Images of an "icons" folder go to "qrc:/icons/<file>".
function(qm_add_qml_resources target name)
  cmake_parse_arguments(ARG "" "" "FOLDERS" ${ARGN})
  set(files)
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB found CONFIGURE_DEPENDS ${folder}/*.qml ${folder}/*.svg)
    foreach(file IN LISTS found)
      get_filename_component(file_name ${file} NAME)
      if(file MATCHES "\\.svg$")
        set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS icons/${file_name})
      else()
        set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS qml/${file_name})
      endif()
      list(APPEND files ${file})
    endforeach()
  endforeach()
  qt_add_resources(${target} ${name} PREFIX "/" FILES ${files})
endfunction()
