# Build helpers. Sources are picked up by folder so that units can be added without
# touching the build files.

# orvik_library(name dir DEPS ...): a static library of every .cpp in dir (not below it).
# A folder without sources yet gives an interface library, so dependants link either way.
# The libraries go into programs only, never into a shared object, so their thread-local
# variables take the programs' model: compiled position-independent, they would reach them
# through __tls_get_addr, which only the dynamic loader defines, and a program linked from them
# would name ld-linux-x86-64.so.2 among the libraries it needs.
function(orvik_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PRIVATE -ftls-model=initial-exec)
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The functions the agents run from exec until they idle, by symbol, as scripts/startup-order
# records them. An idle agent keeps the code pages it touched resident, and the kernel maps the
# neighbouring pages of each one it faults in; laid out together, start-up touches a few
# hundred KiB of the programs' text instead of most of it. Optimised builds link so with lld
# when it is there. The link names a copy in the build tree's top folder, where it runs, by a
# relative path: CMake escapes a "$" in a link option's path twice, so that the linker would be
# given another file's name.
set(ORVIK_STARTUP_ORDER ${CMAKE_BINARY_DIR}/agent_startup_order.txt)
configure_file(${CMAKE_SOURCE_DIR}/cmake/agent_startup_order.txt ${ORVIK_STARTUP_ORDER} COPYONLY)
find_program(ORVIK_LLD NAMES ld.lld)

# orvik_program(name dir): a program from the start-up block in dir, when it exists.
function(orvik_program name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE orvik_all)
    if(ORVIK_LLD)
      set(layout -fuse-ld=lld -Wl,--gc-sections -Wl,--symbol-ordering-file=agent_startup_order.txt
        -Wl,--no-warn-symbol-ordering)
      target_link_options(${name} PRIVATE "$<${ORVIK_OPTIMISED_CONFIG}:${layout}>")
      set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${ORVIK_STARTUP_ORDER})
    endif()
  endif()
endfunction()
