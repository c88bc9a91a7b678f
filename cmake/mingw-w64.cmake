# What both Windows toolchain files share: Debian's MinGW-w64 cross compilers for QX4_MINGW_TRIPLE, in
# their POSIX thread model (its C++ library has std::mutex, which GoogleTest needs), and their zlib.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${QX4_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QX4_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QX4_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QX4_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
