/* Kernel services of the core library: critical sections, local memory,
 * events and waits, the thread's last error, debug output, the library
 * entry point's helper and the one guarded call. */
#ifndef ZMX_PLATFORM_KERNEL_H
#define ZMX_PLATFORM_KERNEL_H

#include "exception.h"
#include "win_types.h"

PLATFORM_BEGIN_DECLS

/* Critical section: the platform keeps the real lock behind hImpl. */
typedef struct CRITICAL_SECTION {
    void* hImpl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* Local heap. */
#define LMEM_FIXED    0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR          (LMEM_FIXED | LMEM_ZEROINIT)

PLATFORM_API HLOCAL LocalAlloc(UINT uFlags, UINT uBytes);
/* Returns null on success, the block itself on failure. */
PLATFORM_API HLOCAL LocalFree(HLOCAL hMem);

/* Events and waits. */
#define EVENT_PULSE 1u
#define EVENT_RESET 2u
#define EVENT_SET   3u

#define WAIT_OBJECT_0  0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT   0x00000102u
#define WAIT_FAILED    0xFFFFFFFFu

PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                 BOOL bInitialState, LPCWSTR lpName);
PLATFORM_API BOOL EventModify(HANDLE hEvent, DWORD func);
PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
PLATFORM_API void Sleep(DWORD dwMilliseconds);
PLATFORM_API BOOL CloseHandle(HANDLE hObject);

/* The calling thread's last error. */
PLATFORM_API DWORD GetLastError(void);
PLATFORM_API void SetLastError(DWORD dwErrCode);

/* Debug output: a wide printf-style format (%d %u %x %X %s %c %p %%, with
 * flags, width and the l/h length modifiers). */
PLATFORM_API void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

/* The library entry point turns off thread attach/detach calls. */
PLATFORM_API BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

/* Structured exception handling, reduced to the one form the system uses:
 * run routine(lpParameter) under a handler whose filter accepts every
 * exception. Returns TRUE when the routine returned normally and FALSE when
 * an exception reached the handler; the exception code then goes to
 * *lpdwExceptionCode when that pointer is not null. */
typedef void (*PGUARDED_ROUTINE)(LPVOID lpParameter);
#if defined(_MSC_VER) && !defined(__clang__)
/* The platform's own compiler has structured exception handling: the guard
 * is compiled into the driver and imports nothing. */
static __inline BOOL CallGuarded(PGUARDED_ROUTINE routine, LPVOID lpParameter,
                                 LPDWORD lpdwExceptionCode) {
    __try {
        routine(lpParameter);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        if (lpdwExceptionCode != NULL) {
            *lpdwExceptionCode = GetExceptionCode();
        }
        return FALSE;
    }
    return TRUE;
}
#else
/* In the target image built with clang, which cannot compile __try for
 * 32-bit ARM, this is the image's own Thumb-2 function
 * (target/call_guarded.s) with the platform's exception tables and
 * __C_specific_handler as its handler. The host builds call the guard that
 * the emulated platform provides. */
PLATFORM_API BOOL CallGuarded(PGUARDED_ROUTINE routine, LPVOID lpParameter,
                              LPDWORD lpdwExceptionCode);
#endif

PLATFORM_END_DECLS

#ifdef __cplusplus
/* Length in characters of a NUL-terminated UTF-16 string. An overload, so
 * that it never collides with the C library's wchar_t version. */
inline size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}
#endif

#endif
