# Size report of the chip image, from the linker script's symbols:
#   cmake -DELF=gateway.elf -DNM=arm-none-eabi-nm [-DFLASH_LIMIT=n] [-DSTATIC_RAM_LIMIT=n]
#         -P size-report.cmake
# Fails when the flash image (vectors, code, constants and initial data) or the static RAM
# (data and bss) exceeds its limit.
if(NOT ELF OR NOT NM)
  message(FATAL_ERROR "usage: cmake -DELF=<image> -DNM=<nm> -P size-report.cmake")
endif()

set(FLASH_ORIGIN 0x08005000)
set(FLASH_LENGTH 1028096)  # 1024 KiB less the 20 KiB bootloader
set(RAM_ORIGIN 0x20000000)
set(RAM_LENGTH 98304)      # 96 KiB

execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ELF}")
endif()

foreach(s _sidata _sdata _edata _sbss _ebss _heap_start _heap_end _sstack _estack)
  if(NOT _syms MATCHES "([0-9a-fA-F]+) [A-Za-z] ${s}\n")
    message(FATAL_ERROR "symbol ${s} missing from ${ELF}")
  endif()
  math(EXPR ${s} "0x${CMAKE_MATCH_1}")
endforeach()

# What the bootloader and the firmware rely on: the vector table at the image's start, and a
# heap of exactly 64 KiB.
if(NOT _syms MATCHES "([0-9a-fA-F]+) [A-Za-z] g_pfnVectors\n")
  message(FATAL_ERROR "no vector table in ${ELF}")
endif()
math(EXPR _vectors "0x${CMAKE_MATCH_1}")
if(NOT _vectors EQUAL FLASH_ORIGIN)
  message(FATAL_ERROR "vector table at ${_vectors}, not at the image's start")
endif()
math(EXPR _heap_bytes "${_heap_end} - ${_heap_start}")
if(NOT _heap_bytes EQUAL 65536)
  message(FATAL_ERROR "heap of ${_heap_bytes} bytes, not 64 KiB")
endif()

math(EXPR text "${_sidata} - ${FLASH_ORIGIN}")
math(EXPR data "${_edata} - ${_sdata}")
math(EXPR bss "${_ebss} - ${_sbss}")
math(EXPR heap "${_heap_end} - ${_heap_start}")
math(EXPR stack "${_estack} - ${_sstack}")
math(EXPR flash_used "${text} + ${data}")
math(EXPR flash_free "${FLASH_LENGTH} - ${flash_used}")
math(EXPR ram_used "${RAM_LENGTH} - (${_sstack} - ${_heap_end})")
math(EXPR ram_free "${_sstack} - ${_heap_end}")

function(row label value total)
  if(total GREATER 0)
    math(EXPR pct "(${value} * 1000 + ${total} / 2) / ${total}")
    math(EXPR pct_i "${pct} / 10")
    math(EXPR pct_f "${pct} % 10")
    set(tail "  (${pct_i}.${pct_f}% of ${total})")
  else()
    set(tail "")
  endif()
  string(LENGTH "${value}" n)
  math(EXPR pad "8 - ${n}")
  string(REPEAT " " ${pad} sp)
  message("  ${label}${sp}${value}${tail}")
endfunction()

get_filename_component(_name ${ELF} NAME)
message("Size of ${_name} (bytes):")
row("text        " ${text} 0)
row("data        " ${data} 0)
row("bss         " ${bss} 0)
row("heap        " ${heap} 0)
row("stack       " ${stack} 0)
row("flash used  " ${flash_used} ${FLASH_LENGTH})
row("flash free  " ${flash_free} ${FLASH_LENGTH})
row("RAM used    " ${ram_used} ${RAM_LENGTH})
row("RAM free    " ${ram_free} ${RAM_LENGTH})
math(EXPR static_ram "${data} + ${bss}")
row("static RAM  " ${static_ram} 0)
if(FLASH_LIMIT AND flash_used GREATER FLASH_LIMIT)
  message(FATAL_ERROR "flash image of ${flash_used} bytes exceeds its limit of ${FLASH_LIMIT}")
endif()
if(STATIC_RAM_LIMIT AND static_ram GREATER STATIC_RAM_LIMIT)
  message(FATAL_ERROR "static RAM of ${static_ram} bytes exceeds its limit of ${STATIC_RAM_LIMIT}")
endif()
