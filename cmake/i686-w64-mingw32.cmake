# Cross build of the 32-bit Windows console programs with Debian's MinGW-w64 toolchain.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QX4_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Doubles are computed as doubles, in SSE2 registers, as on every other build: the x87 unit's wider
# registers would round some report figures differently (23 / 160 * 100 would print 14.38, not
# 14.37). Every x86 processor since the Pentium 4 has SSE2, and Windows 8 and later require it.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")

# Tests run the programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
