// Installation: the host driver's registrations and the driver key.
#include "install/installation.h"

#include "install/device_ids.h"
#include "install/driver_key.h"
#include "install/registry_table.h"

// Every device of the vendor and product, whatever its release, class and
// interfaces.
static void FillDriverSettings(USB_DRIVER_SETTINGS* pSettings, DWORD dwProductId) {
    pSettings->dwCount = sizeof(USB_DRIVER_SETTINGS);
    pSettings->dwVendorId = ZMX_VENDOR_ID;
    pSettings->dwProductId = dwProductId;
    pSettings->dwReleaseNumber = USB_NO_INFO;
    pSettings->dwDeviceClass = USB_NO_INFO;
    pSettings->dwDeviceSubClass = USB_NO_INFO;
    pSettings->dwDeviceProtocol = USB_NO_INFO;
    pSettings->dwInterfaceClass = USB_NO_INFO;
    pSettings->dwInterfaceSubClass = USB_NO_INFO;
    pSettings->dwInterfaceProtocol = USB_NO_INFO;
}

// The stream driver's settings: the library Device Manager loads (always
// this fixed name), its prefix and the three time-outs.
static BOOL WriteDriverKey(void) {
    WCHAR szDll[] = u"ZELMORIX.DLL";
    WCHAR szPrefix[] = u"ZMX";
    DWORD dwDefaultTimeout = ZMX_DEFAULT_TIMEOUT_MS;
    DWORD dwReadTimeout = ZMX_READ_TIMEOUT_MS;
    DWORD dwWriteTimeout = ZMX_WRITE_TIMEOUT_MS;
    REG_VALUE_ENTRY table[] = {
        {u"Dll", REG_SZ, 0, szDll},
        {u"Prefix", REG_SZ, 0, szPrefix},
        {u"DefaultTimeout", REG_DWORD, 0, &dwDefaultTimeout},
        {u"ReadTimeout", REG_DWORD, 0, &dwReadTimeout},
        {u"WriteTimeout", REG_DWORD, 0, &dwWriteTimeout},
        {NULL, 0, 0, NULL},
    };
    return ReadWriteRegValues(ZMX_DRIVER_KEY, table, TRUE, TRUE);
}

BOOL USBInstallDriver(LPCWSTR szDriverLibFile) {
    USB_DRIVER_SETTINGS primary;
    USB_DRIVER_SETTINGS second;
    FillDriverSettings(&primary, ZMX_PRODUCT_ID_PRIMARY);
    FillDriverSettings(&second, ZMX_PRODUCT_ID_SECOND);

    if (!RegisterClientDriverID(ZMX_CLIENT_DRIVER_ID)) {
        return FALSE;
    }
    if (!RegisterClientSettings(szDriverLibFile, ZMX_CLIENT_DRIVER_ID, NULL, &primary)) {
        return FALSE;
    }
    BOOL bRegistered = RegisterClientSettings(szDriverLibFile, ZMX_CLIENT_DRIVER_ID, NULL, &second);
    if (!bRegistered) {
        return FALSE;
    }
    // without the driver key no device can be activated: report it
    if (!WriteDriverKey()) {
        return FALSE;
    }
    return bRegistered;
}

BOOL USBUnInstallDriver(void) {
    USB_DRIVER_SETTINGS primary;
    USB_DRIVER_SETTINGS second;
    FillDriverSettings(&primary, ZMX_PRODUCT_ID_PRIMARY);
    FillDriverSettings(&second, ZMX_PRODUCT_ID_SECOND);

    BOOL bPrimary = UnRegisterClientSettings(ZMX_CLIENT_DRIVER_ID, NULL, &primary);
    BOOL bSecond = UnRegisterClientSettings(ZMX_CLIENT_DRIVER_ID, NULL, &second);
    BOOL bDriverId = UnRegisterClientDriverID(ZMX_CLIENT_DRIVER_ID);
    return bPrimary & bSecond & bDriverId;
}
