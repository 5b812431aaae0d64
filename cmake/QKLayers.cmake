# Each layer of the library is a static library built from every source in
# its folder; the layers are linked in dependency order and the umbrella
# target `qorvik` stands for the whole data-access library.
set(QK_LAYER_TARGETS "" CACHE INTERNAL "")

function(qk_layer name dir)
  cmake_parse_arguments(L "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/library ${PROJECT_SOURCE_DIR})
  set(_deps "")
  foreach(d IN LISTS L_DEPS)
    if(TARGET ${d})
      list(APPEND _deps ${d})
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${_deps} ${L_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
  set(QK_LAYER_TARGETS ${QK_LAYER_TARGETS} ${name} CACHE INTERNAL "")
endfunction()

# A test program per folder under tests/: every .cpp in it, linked with
# GoogleTest and the given targets.
function(qk_test_dir name dir)
  cmake_parse_arguments(T "" "" "LINK" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  set(_link "")
  foreach(d IN LISTS T_LINK)
    if(TARGET ${d})
      list(APPEND _link ${d})
    endif()
  endforeach()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${_link} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QK_SOURCE_DIR=${PROJECT_SOURCE_DIR};QK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
