// A table of named registry values, moved between one key under
// HKEY_LOCAL_MACHINE and the caller's memory in either direction.
#pragma once

#include "platform/platform.h"

// One row of a table; a table ends at the first row whose lpszName is null.
typedef struct REG_VALUE_ENTRY {
    LPCWSTR lpszName; // value name
    DWORD dwType;     // read: the type found; write: REG_SZ, REG_DWORD or REG_MULTI_SZ
    DWORD cbData;     // read: buffer size in, bytes stored out; write: unused
    LPVOID lpData;    // read: the buffer; write: the data
} REG_VALUE_ENTRY, *PREG_VALUE_ENTRY;

// Four 32-bit fields on the 32-bit target.
static_assert(sizeof(void*) != 4 || sizeof(REG_VALUE_ENTRY) == 16,
              "REG_VALUE_ENTRY is 16 bytes when pointers are 4 bytes");

// bWrite 1 writes the table into the key lpszKeyPath, creating the key when
// it is missing; a key that exists is left unchanged unless bOverwrite is
// nonzero. Any other bWrite reads every value of the table into its row
// (type, byte count and data). Stops at the first value that cannot be read
// or written, keeping what was moved before it. Returns TRUE when the whole
// table was moved (or an existing key was left alone); sets no last error.
BOOL ReadWriteRegValues(LPCWSTR lpszKeyPath, PREG_VALUE_ENTRY pTable, BOOL bWrite, BOOL bOverwrite);
