// The devices this driver serves: one vendor, two products.
#pragma once

#define ZMX_VENDOR_ID          0x3C7Du
#define ZMX_PRODUCT_ID_PRIMARY 0x9A42u
#define ZMX_PRODUCT_ID_SECOND  0x1A42u
