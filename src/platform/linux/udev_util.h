// Small helpers shared by the libudev-based USB services.
#pragma once

#include <libudev.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct UdevDeleter {
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
    void operator()(udev_monitor *m) const { udev_monitor_unref(m); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;
using UdevEnumPtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevDeleter>;

// Parses a sysfs number ("0403", " 2"); false when it is absent or not a number.
bool UdevAttrNumber(udev_device *dev, const char *name, int base, uint32_t *value);

// sysfs texts are UTF-8; the driver's texts are Latin-1. Characters beyond
// Latin-1 become '?'; bytes that are not valid UTF-8 are kept as they are.
std::string Utf8ToLatin1(const char *text);

// Copies text into dest, cut so that it ends with a NUL within size bytes.
void CopyCut(char *dest, size_t size, const std::string &text);

// Orders texts with embedded numbers by value ("2.9" before "2.10", "2"
// before "2.1").
bool NaturalLess(const std::string &a, const std::string &b);

// USB devices (usb_udev.cpp). name is the kernel's name of a USB device.
// The serial-port node of the device's interface, and the path of
// its driver's latency_timer attribute ("" when it has none; may be null).
int32_t UsbFindTtyDetail(const char *name, uint32_t interfaceNumber, std::string *ttyPath,
                         std::string *latencyPath);
