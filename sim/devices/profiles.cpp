/*
 * Maps profile names to factory functions that build a fresh device model per call. The loopback
 * variants start from default options, change a few, and pass through loopback(), where the
 * caller's settings win. The streaming and stress entries take no IDs and give null when asked for
 * one. Lookup is a linear search of one table that lives as long as the program.
 */
#include "sim/devices/profiles.h"

#include "sim/devices/loopback_device.h"
#include "sim/devices/streaming_device.h"
#include "sim/devices/stress_device.h"

namespace sim {

namespace {

// A foreign device: the vendor loopback's model under IDs no driver claims.
constexpr WORD kForeignVendorId = 0x1234;
constexpr WORD kForeignProductId = 0x5678;

// Each setting is replaced on its own: "loopback-1a42" given only a vendor ID keeps product ID
// 0x1A42, its packet size and its endpoints.
std::shared_ptr<SimDevice> loopback(LoopbackOptions options, const DeviceIds& ids) {
    options.vendorId = ids.vendorId.value_or(options.vendorId);
    options.productId = ids.productId.value_or(options.productId);
    options.maxPacketSize = ids.maxPacketSize.value_or(options.maxPacketSize);
    options.bulkEndpoints = ids.bulkEndpoints.value_or(options.bulkEndpoints);
    return std::make_shared<LoopbackDevice>(options);
}

LoopbackOptions withIds(WORD vendorId, WORD productId) {
    LoopbackOptions options;
    options.vendorId = vendorId;
    options.productId = productId;
    return options;
}

LoopbackOptions withoutBulk() {
    LoopbackOptions options;
    options.bulkEndpoints = false;
    return options;
}

} // namespace

const std::vector<DeviceProfile>& deviceProfiles() {
    // Built once, on the first call, and never changed, so pointers to its entries stay valid. The
    // lambdas capture nothing, which is what lets them convert to the plain function pointer in
    // DeviceProfile::make.
    static const std::vector<DeviceProfile> table = {
        {"loopback", "the vendor loopback device, PID 0x9A42",
         [](const DeviceIds& ids) { return loopback({}, ids); }},
        {"loopback-1a42", "the vendor loopback device with the other product ID, 0x1A42",
         [](const DeviceIds& ids) {
             return loopback(withIds(LoopbackDevice::kVendorId, LoopbackDevice::kOtherProductId),
                             ids);
         }},
        {"foreign", "a loopback device of another vendor (VID 0x1234, PID 0x5678)",
         [](const DeviceIds& ids) {
             return loopback(withIds(kForeignVendorId, kForeignProductId), ids);
         }},
        {"no-bulk", "the vendor loopback device without bulk endpoints",
         [](const DeviceIds& ids) { return loopback(withoutBulk(), ids); }},
        {"streaming", "the benchmarks' device: bulk OUT takes everything, bulk IN answers in full",
         [](const DeviceIds& ids) -> std::shared_ptr<SimDevice> {
             if (ids.vendorId || ids.productId) {
                 return nullptr; // its identity is the loopback device's
             }
             return std::make_shared<StreamingDevice>();
         }},
        {"stress", "the stress tests' device: bulk endpoints that keep account of every chunk",
         [](const DeviceIds& ids) -> std::shared_ptr<SimDevice> {
             // Refused before anything is built, so a caller has to check for null whenever it
             // passes a vendor or product ID.
             if (ids.vendorId || ids.productId) {
                 return nullptr;
             }
             return std::make_shared<StressDevice>(StressDeviceOptions{});
         }},
    };
    return table;
}

const DeviceProfile* findDeviceProfile(std::string_view name) {
    for (const DeviceProfile& p : deviceProfiles()) {
        // Compares the characters, not the pointers, and exactly: case counts, and a prefix does
        // not match. The loop variable must stay a reference, since the address returned has to be
        // that of the table's entry.
        if (name == p.name) {
            return &p;
        }
    }
    return nullptr;
}

} // namespace sim
