# Cross build of the 32-bit Windows console programs with Debian's MinGW-w64 toolchain.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QX4_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Tests run the programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
