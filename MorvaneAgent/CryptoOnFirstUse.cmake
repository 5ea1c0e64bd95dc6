# The agent opens OpenSSL's crypto library on its first call instead of at
# its start: the library is the largest the program links that the start's
# own work does not need at once. The dynamic loader relocates it before
# main (about 400 KiB of its data) on the main thread; opened on first use,
# it is opened by the keyring's early thread while the main thread builds
# the toolkit.
#
# Every crypto function the agent calls is listed in crypto-functions.txt.
# For each, the program gets a small function of the same name that jumps
# through a table; the table first points at a path that opens the library,
# fills the whole table and goes on to the real function. A function the
# agent calls that the list lacks still links, against the library at the
# start as before; the test agent_crypto_on_first_use then fails, naming it.
# Only x86-64 has the jump code; elsewhere the agent links the library as
# any program does.

set(MORVANE_CRYPTO_ON_FIRST_USE OFF CACHE INTERNAL "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(MORVANE_CRYPTO_ON_FIRST_USE ON CACHE INTERNAL "")
endif()

if(MORVANE_CRYPTO_ON_FIRST_USE)
  set(list_file ${CMAKE_CURRENT_LIST_DIR}/crypto-functions.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} crypto_functions REGEX "^[A-Za-z_][A-Za-z0-9_]*$")

  set(jumps "")
  set(first_calls "")
  set(table "")
  set(names "")
  set(index 0)
  foreach(fn IN LISTS crypto_functions)
    math(EXPR offset "${index} * 8")
    string(APPEND jumps
      "    .p2align 4\n    .globl ${fn}\n    .hidden ${fn}\n    .type ${fn}, @function\n"
      "${fn}:\n    jmp *morvane_crypto_table+${offset}(%rip)\n    .size ${fn}, .-${fn}\n")
    string(APPEND first_calls "first_call_${index}:\n    pushq $${index}\n    jmp morvane_crypto_first_call\n")
    string(APPEND table "    .quad first_call_${index}\n")
    string(APPEND names "    \"${fn}\",\n")
    math(EXPR index "${index} + 1")
  endforeach()

  set(generated_asm ${CMAKE_CURRENT_BINARY_DIR}/CryptoJumps.S)
  set(generated_names ${CMAKE_CURRENT_BINARY_DIR}/CryptoFunctionNames.inc)
  set(MORVANE_CRYPTO_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR} CACHE INTERNAL "")
  file(CONFIGURE OUTPUT ${generated_asm} @ONLY CONTENT
"/* Written by CryptoOnFirstUse.cmake from crypto-functions.txt. */
    .text
@jumps@
/* The first call of any of them: the index is on the stack above the
   caller's return address. Every register an argument can be passed in is
   kept across the opening, which returns the function to go on to. */
    .p2align 4
@first_calls@
    .p2align 4
    .type morvane_crypto_first_call, @function
morvane_crypto_first_call:
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    subq $136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movq 192(%rsp), %rdi
    call morvane_crypto_open
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq $136, %rsp
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    jmp *%r11
    .size morvane_crypto_first_call, .-morvane_crypto_first_call

/* The table fills whole pages of its own: once filled, they are made
   read-only. */
    .section .data.morvane_crypto_table, \"aw\"
    .p2align 12
    .globl morvane_crypto_table
    .hidden morvane_crypto_table
morvane_crypto_table:
@table@
    .size morvane_crypto_table, .-morvane_crypto_table
    .p2align 12

/* No executable stack. */
    .section .note.GNU-stack,\"\",@progbits
")
  file(CONFIGURE OUTPUT ${generated_names} @ONLY CONTENT
"// Written by CryptoOnFirstUse.cmake from crypto-functions.txt, in the
// order of the jump table.
@names@")
endif()

# Gives `target` the crypto library on first use (nothing where it is off).
function(morvane_crypto_on_first_use target)
  if(NOT MORVANE_CRYPTO_ON_FIRST_USE)
    return()
  endif()
  set(dir ${MORVANE_CRYPTO_GENERATED_DIR})
  target_sources(${target} PRIVATE ${dir}/CryptoJumps.S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CryptoOnFirstUse.cpp)
  set_source_files_properties(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CryptoOnFirstUse.cpp TARGET_DIRECTORY ${target}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON OBJECT_DEPENDS ${dir}/CryptoFunctionNames.inc)
  target_include_directories(${target} PRIVATE ${dir})
  # The library is no longer needed at the start once no call goes to it
  # directly.
  target_link_options(${target} PRIVATE -Wl,--as-needed)
endfunction()
