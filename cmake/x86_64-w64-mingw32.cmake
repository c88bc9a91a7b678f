# Cross build of the same console programs as 64-bit Windows programs, for machines whose kernel
# cannot run 32-bit code (and so not Wine's 32-bit loader): the Windows suites then run under wine64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QX4_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Debian keeps the 64-bit loader out of PATH.
find_program(QX4_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(QX4_WINE64 NAMES wine64)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QX4_WINE64})
