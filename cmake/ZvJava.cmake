# The JDK for the Java classes and their native methods: javac, java, jar and the JNI headers,
# all of the one JDK that javac belongs to, so that headers and runtime never mix versions.
find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
include(UseJava)

if(NOT ZV_JDK_HOME)
    get_filename_component(_zv_javac "${Java_JAVAC_EXECUTABLE}" REALPATH)
    get_filename_component(_zv_jdk_bin "${_zv_javac}" DIRECTORY)
    get_filename_component(_zv_jdk "${_zv_jdk_bin}" DIRECTORY)
    set(ZV_JDK_HOME "${_zv_jdk}" CACHE PATH "The JDK of the Java classes and native methods")
endif()
find_path(ZV_JNI_INCLUDE_DIR jni.h HINTS "${ZV_JDK_HOME}/include" NO_DEFAULT_PATH REQUIRED)
find_program(ZV_JAVA_EXECUTABLE java HINTS "${ZV_JDK_HOME}/bin" NO_DEFAULT_PATH REQUIRED)

# The JNI headers for native code.
if(NOT TARGET zv_jni)
    add_library(zv_jni INTERFACE)
    add_library(zv::jni ALIAS zv_jni)
    target_include_directories(zv_jni SYSTEM INTERFACE ${ZV_JNI_INCLUDE_DIR}
                                                       ${ZV_JNI_INCLUDE_DIR}/linux)
endif()

# zv_jvm_preload(VAR): what a JVM started as a child must preload to load our libraries: in the
# AddressSanitizer build its runtime, and libstdc++ after it (the libraries throw and catch C++
# exceptions while they load, and the runtime finds the real __cxa_throw only then); else empty.
# A ThreadSanitizer build's libraries cannot run in the (uninstrumented) JVM at all.
function(zv_jvm_preload var)
    set(preload "")
    if(ZV_SANITIZE STREQUAL "address")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                        OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(preload "${asan}:${libstdcxx}")
    endif()
    set(${var} "${preload}" PARENT_SCOPE)
endfunction()
