/* The USB host driver's interface to a client driver: records, constants,
 * the registration functions it exports by name, the function table it
 * hands to USBDeviceAttach, and the client entry point signatures. */
#ifndef ZMX_PLATFORM_USBD_H
#define ZMX_PLATFORM_USBD_H

#include "win_types.h"

PLATFORM_BEGIN_DECLS

typedef void* USB_HANDLE;
typedef void* USB_PIPE;
typedef void* USB_TRANSFER;

/* The 8-byte USB 2.0 setup packet; multi-byte fields little-endian on the
 * wire. */
typedef struct USB_DEVICE_REQUEST {
    BYTE bmRequestType;
    BYTE bRequest;
    WORD wValue;
    WORD wIndex;
    WORD wLength;
} USB_DEVICE_REQUEST, *PUSB_DEVICE_REQUEST;
typedef const USB_DEVICE_REQUEST* LPCUSB_DEVICE_REQUEST;

/* What a client registers for; USB_NO_INFO sets no condition. */
typedef struct USB_DRIVER_SETTINGS {
    DWORD dwCount;
    DWORD dwVendorId;
    DWORD dwProductId;
    DWORD dwReleaseNumber;
    DWORD dwDeviceClass;
    DWORD dwDeviceSubClass;
    DWORD dwDeviceProtocol;
    DWORD dwInterfaceClass;
    DWORD dwInterfaceSubClass;
    DWORD dwInterfaceProtocol;
} USB_DRIVER_SETTINGS, *PUSB_DRIVER_SETTINGS;
typedef const USB_DRIVER_SETTINGS* LPCUSB_DRIVER_SETTINGS;

#define USB_NO_INFO 0xFFFFFFFFu

/* Transfer flags. */
#define USB_OUT_TRANSFER      0x00000000u
#define USB_IN_TRANSFER       0x00000080u
#define USB_SHORT_TRANSFER_OK 0x00000200u
#define USB_SEND_TO_DEVICE    0x00000000u
#define USB_SEND_TO_INTERFACE 0x00001000u
#define USB_SEND_TO_ENDPOINT  0x00004000u

/* Standard feature selectors. */
#define USB_FEATURE_ENDPOINT_STALL 0u
#define USB_FEATURE_REMOTE_WAKEUP  1u

/* USB error codes of a completed transfer. */
#define USB_NO_ERROR                    0x00000000u
#define USB_CRC_ERROR                   0x00000001u
#define USB_BIT_STUFFING_ERROR          0x00000002u
#define USB_DATA_TOGGLE_MISMATCH_ERROR  0x00000003u
#define USB_STALL_ERROR                 0x00000004u
#define USB_DEVICE_NOT_RESPONDING_ERROR 0x00000005u
#define USB_PID_CHECK_FAILURE_ERROR     0x00000006u
#define USB_UNEXPECTED_PID_ERROR        0x00000007u
#define USB_DATA_OVERRUN_ERROR          0x00000008u
#define USB_DATA_UNDERRUN_ERROR         0x00000009u
#define USB_BUFFER_OVERRUN_ERROR        0x0000000Cu
#define USB_BUFFER_UNDERRUN_ERROR       0x0000000Du
#define USB_NOT_COMPLETE_ERROR          0x0000000Fu
#define USB_CANCELED_ERROR              0x00000101u

/* Device notification codes. */
#define USB_CLOSE_DEVICE 1u

/* Standard descriptors, as the host driver parsed them. */
typedef struct USB_DEVICE_DESCRIPTOR {
    BYTE bLength;
    BYTE bDescriptorType;
    WORD bcdUSB;
    BYTE bDeviceClass;
    BYTE bDeviceSubClass;
    BYTE bDeviceProtocol;
    BYTE bMaxPacketSize0;
    WORD idVendor;
    WORD idProduct;
    WORD bcdDevice;
    BYTE iManufacturer;
    BYTE iProduct;
    BYTE iSerialNumber;
    BYTE bNumConfigurations;
} USB_DEVICE_DESCRIPTOR;

typedef struct USB_CONFIGURATION_DESCRIPTOR {
    BYTE bLength;
    BYTE bDescriptorType;
    WORD wTotalLength;
    BYTE bNumInterfaces;
    BYTE bConfigurationValue;
    BYTE iConfiguration;
    BYTE bmAttributes;
    BYTE MaxPower;
} USB_CONFIGURATION_DESCRIPTOR;

typedef struct USB_INTERFACE_DESCRIPTOR {
    BYTE bLength;
    BYTE bDescriptorType;
    BYTE bInterfaceNumber;
    BYTE bAlternateSetting;
    BYTE bNumEndpoints;
    BYTE bInterfaceClass;
    BYTE bInterfaceSubClass;
    BYTE bInterfaceProtocol;
    BYTE iInterface;
} USB_INTERFACE_DESCRIPTOR;

typedef struct USB_ENDPOINT_DESCRIPTOR {
    BYTE bLength;
    BYTE bDescriptorType;
    BYTE bEndpointAddress;
    BYTE bmAttributes;
    WORD wMaxPacketSize;
    BYTE bInterval;
} USB_ENDPOINT_DESCRIPTOR;
typedef const USB_ENDPOINT_DESCRIPTOR* LPCUSB_ENDPOINT_DESCRIPTOR;

#define USB_ENDPOINT_DIRECTION_MASK   0x80u
#define USB_ENDPOINT_TYPE_MASK        0x03u
#define USB_ENDPOINT_TYPE_CONTROL     0x00u
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01u
#define USB_ENDPOINT_TYPE_BULK        0x02u
#define USB_ENDPOINT_TYPE_INTERRUPT   0x03u

typedef struct USB_ENDPOINT {
    DWORD dwCount;
    USB_ENDPOINT_DESCRIPTOR Descriptor;
    LPBYTE lpbExtended;
} USB_ENDPOINT;
typedef const USB_ENDPOINT* LPCUSB_ENDPOINT;

typedef struct USB_INTERFACE {
    DWORD dwCount;
    USB_INTERFACE_DESCRIPTOR Descriptor;
    LPBYTE lpbExtended;
    LPCUSB_ENDPOINT lpEndpoints; /* Descriptor.bNumEndpoints of them */
} USB_INTERFACE;
typedef const USB_INTERFACE* LPCUSB_INTERFACE;

typedef struct USB_CONFIGURATION {
    DWORD dwCount;
    USB_CONFIGURATION_DESCRIPTOR Descriptor;
    LPBYTE lpbExtended;
    DWORD dwNumInterfaces;
    LPCUSB_INTERFACE lpInterfaces;
} USB_CONFIGURATION;
typedef const USB_CONFIGURATION* LPCUSB_CONFIGURATION;

typedef struct USB_DEVICE {
    DWORD dwCount;
    USB_DEVICE_DESCRIPTOR Descriptor;
    LPCUSB_CONFIGURATION lpConfigs;
    LPCUSB_CONFIGURATION lpActiveConfig;
} USB_DEVICE;
typedef const USB_DEVICE* LPCUSB_DEVICE;

/* Completion and device notification routines. */
typedef DWORD (*LPTRANSFER_NOTIFY_ROUTINE)(LPVOID lpvNotifyParameter);
typedef BOOL (*LPDEVICE_NOTIFY_ROUTINE)(LPVOID lpvNotifyParameter, DWORD dwCode, LPDWORD* dwInfo1,
                                        LPDWORD* dwInfo2, LPDWORD* dwInfo3, LPDWORD* dwInfo4);

/* The operations of the function table. A transfer operation returns a
 * transfer handle, or null with the thread's last error set when it refuses;
 * without a notify routine it returns only after the transfer completed. */
typedef LPCUSB_DEVICE (*LPGET_DEVICE_INFO)(USB_HANDLE hDevice);
typedef BOOL (*LPREGISTER_NOTIFICATION_ROUTINE)(USB_HANDLE hDevice,
                                                LPDEVICE_NOTIFY_ROUTINE lpNotifyRoutine,
                                                LPVOID lpvNotifyParameter);
typedef USB_PIPE (*LPOPEN_PIPE)(USB_HANDLE hDevice,
                                LPCUSB_ENDPOINT_DESCRIPTOR lpEndpointDescriptor);
typedef BOOL (*LPCLOSE_PIPE)(USB_PIPE hPipe);
typedef BOOL (*LPRESET_PIPE)(USB_PIPE hPipe);
typedef BOOL (*LPIS_PIPE_HALTED)(USB_PIPE hPipe, LPBOOL lpbHalted);
typedef BOOL (*LPRESET_DEFAULT_PIPE)(USB_HANDLE hDevice);
typedef BOOL (*LPIS_DEFAULT_PIPE_HALTED)(USB_HANDLE hDevice, LPBOOL lpbHalted);
typedef USB_TRANSFER (*LPISSUE_VENDOR_TRANSFER)(USB_HANDLE hDevice,
                                                LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                                LPVOID lpvNotifyParameter, DWORD dwFlags,
                                                LPCUSB_DEVICE_REQUEST lpControlHeader,
                                                LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
typedef USB_TRANSFER (*LPISSUE_BULK_TRANSFER)(USB_PIPE hPipe,
                                              LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                              LPVOID lpvNotifyParameter, DWORD dwFlags,
                                              DWORD dwBufferSize, LPVOID lpvBuffer,
                                              ULONG uBufferPhysicalAddress);
typedef USB_TRANSFER (*LPFEATURE_REQUEST)(USB_HANDLE hDevice,
                                          LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                          LPVOID lpvNotifyParameter, DWORD dwFlags, WORD wFeature,
                                          UCHAR bIndex);
typedef BOOL (*LPGET_TRANSFER_STATUS)(USB_TRANSFER hTransfer, LPDWORD lpdwBytesTransferred,
                                      LPDWORD lpdwError);
typedef BOOL (*LPCLOSE_TRANSFER)(USB_TRANSFER hTransfer);

typedef struct USB_FUNCS {
    DWORD dwCount; /* size of the table in bytes */
    LPGET_DEVICE_INFO lpGetDeviceInfo;
    LPREGISTER_NOTIFICATION_ROUTINE lpRegisterNotificationRoutine;
    LPOPEN_PIPE lpOpenPipe;
    LPCLOSE_PIPE lpClosePipe;
    LPRESET_PIPE lpResetPipe;
    LPIS_PIPE_HALTED lpIsPipeHalted;
    LPRESET_DEFAULT_PIPE lpResetDefaultPipe;
    LPIS_DEFAULT_PIPE_HALTED lpIsDefaultPipeHalted;
    LPISSUE_VENDOR_TRANSFER lpIssueVendorTransfer;
    LPISSUE_BULK_TRANSFER lpIssueBulkTransfer;
    LPFEATURE_REQUEST lpSetFeature;
    LPFEATURE_REQUEST lpClearFeature;
    LPGET_TRANSFER_STATUS lpGetTransferStatus;
    LPCLOSE_TRANSFER lpCloseTransfer;
} USB_FUNCS;
typedef const USB_FUNCS* LPCUSB_FUNCS;

/* Registration functions, exported by name from the host driver. */
PLATFORM_API BOOL RegisterClientDriverID(LPCWSTR szUniqueDriverId);
PLATFORM_API BOOL UnRegisterClientDriverID(LPCWSTR szUniqueDriverId);
PLATFORM_API BOOL RegisterClientSettings(LPCWSTR lpszDriverLibFile, LPCWSTR lpszUniqueDriverId,
                                         LPCWSTR szReserved,
                                         LPCUSB_DRIVER_SETTINGS lpDriverSettings);
PLATFORM_API BOOL UnRegisterClientSettings(LPCWSTR lpszUniqueDriverId, LPCWSTR szReserved,
                                           LPCUSB_DRIVER_SETTINGS lpDriverSettings);

/* Client entry points, as the host driver finds them by name. */
typedef BOOL (*PFN_USB_DEVICE_ATTACH)(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs,
                                      LPCUSB_INTERFACE lpInterface, LPCWSTR szUniqueDriverId,
                                      LPBOOL fAcceptControl,
                                      LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused);
typedef BOOL (*PFN_USB_INSTALL_DRIVER)(LPCWSTR szDriverLibFile);
typedef BOOL (*PFN_USB_UNINSTALL_DRIVER)(void);

PLATFORM_END_DECLS

#endif
