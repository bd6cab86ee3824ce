// A fake USB bus for tests that run under umockdev-wrapper: FTDI adapters,
// CDC-ACM adapters and other devices with their sysfs attributes and bound
// drivers, hubs, serial-port children served as pseudo-terminals, and
// add/remove uevents.
#pragma once

#include <gtest/gtest.h>
#include <umockdev.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "unit/wait_until.h"

struct FakeUsbDevice {
    uint16_t Vendor = 0x0403;
    uint16_t Product = 0x6001;
    uint16_t Bcd = 0x0600;
    const char *Manufacturer = "FTDI";        // null: the device has none
    const char *ProductText = "USB-CAN";      // null: none
    const char *Serial = "A1";                // null: none
    uint32_t Bus = 1;
    std::string Ports = "2";                  // "2.3": port 3 of the hub at port 2
    uint32_t Channels = 1;                    // interfaces with a serial port
    bool WithTty = true;                      // false: no driver bound to the interfaces
    bool Hub = false;
    // A CDC-ACM function per channel (two interfaces: the communication one
    // with the port ttyACM<n>, then the data one), bound to cdc_acm. Otherwise
    // one interface per channel with a usb-serial port ttyUSB<n>, bound to
    // UsbSerialDriver.
    bool Acm = false;
    const char *UsbSerialDriver = "ftdi_sio";
};

class UsbTestbed {
public:
    UsbTestbed() : tb_(umockdev_testbed_new()) {}
    ~UsbTestbed() { g_object_unref(tb_); }
    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    static bool InMockEnvironment() { return umockdev_in_mock_environment(); }

    // Adds the device (and the root hub of its bus on first use); umockdev
    // raises an "add" uevent for each sysfs device it creates. Returns the
    // device's syspath.
    std::string Add(const FakeUsbDevice &d)
    {
        std::string text = RootHubFor(d.Bus);
        std::string name = std::to_string(d.Bus) + "-" + d.Ports;
        std::string path = ParentPath(d.Bus, d.Ports) + "/" + name;
        text += "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
        text += Hex4("idVendor", d.Vendor) + Hex4("idProduct", d.Product) + Hex4("bcdDevice", d.Bcd);
        text += std::string("A: bDeviceClass=") + (d.Hub ? "09" : "00") + "\n";
        text += "A: busnum=" + std::to_string(d.Bus) + "\nA: devpath=" + d.Ports + "\n";
        text += "A: bNumInterfaces= " + std::to_string(d.Acm ? 2 * d.Channels : d.Channels) + "\n";
        if (d.Manufacturer)
            text += std::string("A: manufacturer=") + d.Manufacturer + "\n";
        if (d.ProductText)
            text += std::string("A: product=") + d.ProductText + "\n";
        if (d.Serial)
            text += std::string("A: serial=") + d.Serial + "\n";
        text += "\n";
        for (uint32_t ch = 0; ch < d.Channels && !d.Hub; ++ch)
            text += d.Acm ? AcmFunction(d, path, name, ch) : SerialInterface(d, path, name, ch);
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(tb_, text.c_str(), &error)) {
            ADD_FAILURE() << "umockdev: " << error->message;
            g_error_free(error);
        }
        return "/sys" + path;
    }

    std::string AddHub(const std::string &ports, uint32_t bus = 1)
    {
        FakeUsbDevice hub;
        hub.Hub = true;
        hub.Vendor = 0x05e3;
        hub.Product = 0x0610;
        hub.Bus = bus;
        hub.Ports = ports;
        return Add(hub);
    }

    // Raises the "remove" uevent and takes the device and its children away.
    void Remove(const std::string &path)
    {
        umockdev_testbed_uevent(tb_, path.c_str(), "remove");
        umockdev_testbed_remove_device(tb_, path.c_str());
        ttys_.erase(path);
    }

    void Uevent(const std::string &path, const char *action)
    {
        umockdev_testbed_uevent(tb_, path.c_str(), action);
    }

    // The serial-port node created for a channel of the device at path.
    std::string Tty(const std::string &path, uint32_t channel = 0) const
    {
        auto it = ttys_.find(path);
        return it != ttys_.end() && channel < it->second.size() ? it->second[channel] : "";
    }

    // The test's end of the pseudo-terminal behind a node; owned by umockdev.
    int DevFd(const std::string &node) { return umockdev_testbed_get_dev_fd(tb_, node.c_str()); }

    UMockdevTestbed *Raw() { return tb_; }

private:
    static std::string Interface(const std::string &intf, uint32_t number, const char *driver)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02x", number);
        std::string text = "P: " + intf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
        text += std::string("A: bInterfaceNumber=") + hex + "\n";
        if (driver != nullptr)
            text += std::string("L: driver=../../../../../../bus/usb/drivers/") + driver + "\n";
        return text + "\n";
    }

    std::string SerialInterface(const FakeUsbDevice &d, const std::string &path, const std::string &name,
                                uint32_t ch)
    {
        std::string intf = path + "/" + name + ":1." + std::to_string(ch);
        std::string text = Interface(intf, ch, d.WithTty ? d.UsbSerialDriver : nullptr);
        if (!d.WithTty)
            return text;
        std::string tty = "ttyUSB" + std::to_string(nextTty_++);
        text += "P: " + intf + "/" + tty + "\nE: SUBSYSTEM=usb-serial\nA: latency_timer=16\n\n";
        text += "P: " + intf + "/" + tty + "/tty/" + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty +
                "\nN: " + tty + "\n\n";
        ttys_["/sys" + path].push_back("/dev/" + tty);
        return text;
    }

    std::string AcmFunction(const FakeUsbDevice &d, const std::string &path, const std::string &name,
                            uint32_t ch)
    {
        const char *driver = d.WithTty ? "cdc_acm" : nullptr;
        std::string comm = path + "/" + name + ":1." + std::to_string(2 * ch);
        std::string data = path + "/" + name + ":1." + std::to_string(2 * ch + 1);
        std::string text = Interface(comm, 2 * ch, driver) + Interface(data, 2 * ch + 1, driver);
        if (!d.WithTty)
            return text;
        std::string tty = "ttyACM" + std::to_string(nextAcm_++);
        text += "P: " + comm + "/tty/" + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty + "\nN: " + tty +
                "\n\n";
        ttys_["/sys" + path].push_back("/dev/" + tty);
        return text;
    }

    static std::string Hex4(const char *name, uint16_t value)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "A: %s=%04x\n", name, value);
        return buf;
    }

    static std::string BusPath(uint32_t bus)
    {
        return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
    }

    // Devices sit below the device of their hub, as in the kernel's sysfs:
    // usb1/1-2/1-2.3 for port 3 of the hub at port 2 of bus 1.
    static std::string ParentPath(uint32_t bus, const std::string &ports)
    {
        std::string path = BusPath(bus);
        std::string prefix = std::to_string(bus) + "-";
        for (size_t dot = ports.find('.'); dot != std::string::npos; dot = ports.find('.', dot + 1))
            path += "/" + prefix + ports.substr(0, dot);
        return path;
    }

    std::string RootHubFor(uint32_t bus)
    {
        if (!roots_.insert(bus).second)
            return "";
        return "P: " + BusPath(bus) +
               "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=1d6b\nA: idProduct=0002\n"
               "A: bcdDevice=0601\nA: bDeviceClass=09\nA: manufacturer=Linux xhci-hcd\n"
               "A: product=xHCI Host Controller\nA: busnum=" +
               std::to_string(bus) + "\nA: devpath=0\n\n";
    }

    UMockdevTestbed *tb_;
    std::set<uint32_t> roots_;
    std::map<std::string, std::vector<std::string>> ttys_;
    uint32_t nextTty_ = 0;
    uint32_t nextAcm_ = 0;
};
