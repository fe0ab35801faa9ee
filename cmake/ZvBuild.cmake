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

# ZV_FUZZ: also build the libFuzzer programs of fuzz/ (clang only). Everything is then compiled
# with libFuzzer's coverage instrumentation; combine it with ZV_SANITIZE=address. Without it (or
# with another compiler) fuzz/ builds only the replay programs that run its seed corpora as tests.
option(ZV_FUZZ "Build the libFuzzer programs of fuzz/ (clang)" OFF)
if(ZV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "ZV_FUZZ needs clang; only the corpus replay programs are built")
    set(ZV_FUZZ OFF)
elseif(ZV_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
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

# zv_add_gtest(NAME SOURCES file... [LIBS lib...] [LABELS label...] [TIMEOUT seconds]
#              [ENVIRONMENT VAR=value...])
# One GoogleTest binary registered case by case with CTest. Tests that exercise threads or
# processes racing each other carry the label "concurrency" so that CI runs them under TSan too.
function(zv_add_gtest name)
    cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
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
    if(ARG_ENVIRONMENT)
        list(APPEND _zv_props ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    # RUN_SERIAL: the tests run alone, none other beside them.
    if(ARG_RUN_SERIAL)
        list(APPEND _zv_props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${_zv_props})
endfunction()

# zv_embed_version(TARGET "description")
# Embeds the version record (project version, product, description, file and target name) into
# a library or program, for its own version banner and for tools that report file versions.
set(ZV_PRODUCT_NAME "ZORVA Systems chip-card terminal support" CACHE STRING
    "Product name in the version records")
set(_ZV_VERSION_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/ZvVersion.cpp.in)
function(zv_embed_version target description)
    set(ZV_TARGET ${target})
    set(_numbers "")
    foreach(part MAJOR MINOR PATCH TWEAK)
        set(_value "${PROJECT_VERSION_${part}}")
        if(_value STREQUAL "")
            set(_value 0)
        endif()
        math(EXPR _lo "${_value} % 256")
        math(EXPR _hi "(${_value} / 256) % 256")
        list(APPEND _numbers ${_lo} ${_hi})
    endforeach()
    list(JOIN _numbers ", " ZV_NUMBER_BYTES)
    foreach(text IN ITEMS ZV_PRODUCT_NAME description)
        set(_escaped "${${text}}")
        string(REPLACE "\\" "\\\\" _escaped "${_escaped}")
        string(REPLACE "\"" "\\\"" _escaped "${_escaped}")
        set(_escaped_${text} "${_escaped}")
    endforeach()
    set(ZV_PRODUCT "${_escaped_ZV_PRODUCT_NAME}")
    set(ZV_DESCRIPTION "${_escaped_description}")
    set(_configured ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp.in)
    configure_file(${_ZV_VERSION_TEMPLATE} ${_configured} @ONLY)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp INPUT ${_configured})
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
endfunction()
