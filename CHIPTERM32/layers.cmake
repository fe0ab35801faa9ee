# The layers of the core, top to bottom, and the check that includes point one way: a module
# includes only headers of its own layer or of layers below it. Upward calls go through the
# seams (Seam.h) that the entry points install at attach. A new module gets its layer here.
#   cmake -DCORE=<this folder> -P layers.cmake
set(ZV_LAYER_5 ct_api ct_api_services)                                  # entry points
set(ZV_LAYER_4 Command TerminalFiles InterfaceParams NativeCommands)     # terminal commands
set(ZV_LAYER_3 Protokol BlockLink NativeLink SerialLinks CardEngine HostT1 MemoryCardCommands)
set(ZV_LAYER_2 Port)                                                     # port-driver table
set(ZV_LAYER_1 ct_pcsc PCSCMisc PCSCMKTCmds ccidmisc PromptWindow serial32 USB USBSerial32
               PortEnumeration)                                          # port drivers
set(ZV_LAYER_0 CTTypes CTContext CardEngineState CTBCSData PortTypes TraceLog Settings Seam
               CTVariant FrameSecret ByteOrder pcsc_seams ctapi)         # shared by all

foreach(level RANGE 0 5)
    foreach(module IN LISTS ZV_LAYER_${level})
        set(layer_${module} ${level})
    endforeach()
endforeach()

file(GLOB sources ${CORE}/*.cpp ${CORE}/*.h ${CORE}/include/*.h)
set(faults "")
foreach(file IN LISTS sources)
    get_filename_component(module ${file} NAME_WE)
    if(NOT DEFINED layer_${module})
        string(APPEND faults "\n  ${module}: not in the layer map of layers.cmake")
        continue()
    endif()
    file(STRINGS ${file} includes REGEX "^#include \"[A-Za-z0-9_]+\\.h\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([A-Za-z0-9_]+)\\.h\".*" "\\1" header "${line}")
        if(NOT DEFINED layer_${header})
            string(APPEND faults "\n  ${module} includes ${header}: not in the layer map")
        elseif(layer_${header} GREATER layer_${module})
            string(APPEND faults "\n  ${module} (layer ${layer_${module}}) includes ${header} "
                                 "(layer ${layer_${header}}), a layer above it")
        endif()
    endforeach()
endforeach()
if(faults)
    message(FATAL_ERROR "Includes of the core that do not point one way:${faults}")
endif()
