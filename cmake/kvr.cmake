# kvr_library(<target> [DEPS <targets...>])
#   One static library from every .cpp in the current folder.
function(kvr_library name)
  cmake_parse_arguments(K "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC kvr_common ${K_DEPS})
  else()
    # Header-only so far: dependents can link it before its first .cpp lands.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE kvr_common ${K_DEPS})
  endif()
endfunction()

# kvr_test(<target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#          [FIXTURES <ctest fixtures...>])
#   A GoogleTest executable whose cases CTest discovers one by one.
function(kvr_test name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # An empty LABELS value would vanish from the list and shift the next
  # property name into its place, so add each property only when set.
  set(props)
  if(K_LABELS)
    list(APPEND props LABELS "${K_LABELS}")
  endif()
  if(K_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${K_FIXTURES}")
  endif()
  if(props)
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
