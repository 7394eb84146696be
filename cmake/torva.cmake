# torva_library(name [deps...]): src/<name>/*.cpp as the static library torva_<name>.
function(torva_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(torva_${name} STATIC ${sources})
  target_include_directories(torva_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set(links)
  foreach(dep ${ARGN})
    list(APPEND links torva_${dep})
  endforeach()
  target_link_libraries(torva_${name} PUBLIC ${links} Threads::Threads)
endfunction()

# torva_tests(folder libs... [LABELS l...]): one test program per tests/<folder>/*_test.cpp,
# each test case registered with ctest on its own.
function(torva_tests folder)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  foreach(source ${tests})
    get_filename_component(stem ${source} NAME_WE)
    set(target ${folder}_${stem})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${T_LIBS} torva_testsupport GTest::gtest GTest::gmock)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${folder};${T_LABELS}" TIMEOUT 300)
  endforeach()
endfunction()
