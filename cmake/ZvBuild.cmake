# Build helpers shared by every folder.

# ZV_SANITIZE: "address" (ASan + UBSan) or "thread" (TSan); empty for none.
set(ZV_SANITIZE "" CACHE STRING "Sanitizers for the whole build: address, thread or empty")
if(ZV_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(ZV_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT ZV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZV_SANITIZE must be address, thread or empty")
endif()

# Code loaded into a process we do not build (an IFD handler inside pcscd, a library inside a
# JVM) cannot carry the sanitizer runtime: call this at the top of its folder's CMakeLists.txt.
macro(zv_no_sanitize)
    set_property(DIRECTORY PROPERTY COMPILE_OPTIONS -Wall -Wextra)
    set_property(DIRECTORY PROPERTY LINK_OPTIONS "")
endmacro()

# Every subfolder of the current folder that has a CMakeLists.txt.
macro(zv_add_subfolders)
    file(GLOB _zv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT _zv_children)
    foreach(_zv_child IN LISTS _zv_children)
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_zv_child}
           AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_zv_child}/CMakeLists.txt)
            add_subdirectory(${_zv_child})
        endif()
    endforeach()
endmacro()

# zv_add_gtest(NAME SOURCES file... [LIBS lib...] [LABELS label...] [TIMEOUT seconds])
# One GoogleTest binary registered case by case with CTest. Tests that exercise threads or
# processes racing each other carry the label "concurrency" so that CI runs them under TSan too.
function(zv_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main
                          Threads::Threads)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # An empty LABELS value would swallow the next key, so it is only passed when set.
    set(_zv_props TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND _zv_props LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${_zv_props})
endfunction()
