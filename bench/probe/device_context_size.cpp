// Compiled for the 32-bit target only to read the size of DEVICE_CONTEXT off
// the symbol table: the array is exactly as large as the record.
#include "binding/device_context.h"

extern char zmx_device_context_bytes[sizeof(DEVICE_CONTEXT)];
char zmx_device_context_bytes[sizeof(DEVICE_CONTEXT)];
