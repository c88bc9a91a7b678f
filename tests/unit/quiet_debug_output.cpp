// GoogleTest sends every failure and skip to the debugger as well (OutputDebugStringA), and Wine
// delivers that as a structured exception. Where Wine's 32-bit code runs under qemu-i386, the
// emulator cannot unwind such an exception and the test program dies instead of reporting. The test
// program keeps its console output and drops the debugger's copy: its import of OutputDebugStringA
// is bound to a function that does nothing.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {
void WINAPI DropDebugOutput(LPCSTR) {}
}  // namespace

#ifdef _WIN64
extern "C" void(WINAPI* quietOutputDebugStringA)(LPCSTR) asm("__imp_OutputDebugStringA");
#else
extern "C" void(WINAPI* quietOutputDebugStringA)(LPCSTR) asm("__imp__OutputDebugStringA@4");
#endif
void(WINAPI* quietOutputDebugStringA)(LPCSTR) = DropDebugOutput;
#endif
