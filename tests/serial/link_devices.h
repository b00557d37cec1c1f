// The devices a SerialLink test starts the link on, by port number: two that
// are there (the first and the second), a number whose device is gone and one
// that names nothing. What the link writes arrives at the device's side, and
// what is sent there arrives at the link.
//
// Linux: pseudo-terminals whose master side plays the device, their slaves
// linked as com1 and com2 in a port folder of the test's own (MOTOR485_PORT_DIR).
// Windows: the far ends of the null-modem pairs COM1-COM2 and COM3-COM4.
#pragma once

#ifdef _WIN32
#include "com_port_pair.h"
#else
#include "pseudo_terminal.h"
#endif

#include <QString>

namespace serial_test {

#ifdef _WIN32

constexpr int kFirstPort = kLinkPort;
constexpr int kSecondPort = kSecondLinkPort;
using DeviceSide = DeviceEnd;

class LinkDevices
{
public:
    LinkDevices() : m_first(kDevicePort), m_second(kSecondDevicePort) {}

    bool isValid() const { return m_first.isValid() && m_second.isValid(); }
    DeviceSide &first() { return m_first; }
    DeviceSide &second() { return m_second; }
    // What the link's devicePath() says on each.
    QString firstPath() const { return comPath(kFirstPort); }
    QString secondPath() const { return comPath(kSecondPort); }
    // The device a start on kMissingPort tries: Windows names every number.
    static QString missingPath() { return comPath(kMissingPort); }

private:
    DeviceEnd m_first;
    DeviceEnd m_second;
};

#else

constexpr int kFirstPort = 1;
constexpr int kSecondPort = 2;
constexpr int kVanishedPort = 8; // com8 leads to a device that is not there
constexpr int kMissingPort = 9;  // no com9
using DeviceSide = PseudoTerminal;

class LinkDevices
{
public:
    LinkDevices()
    {
        m_valid = m_first.isValid() && m_second.isValid() && m_ports.isValid() &&
                  m_ports.link(kFirstPort, m_first.slavePath()) &&
                  m_ports.link(kSecondPort, m_second.slavePath()) &&
                  m_ports.link(kVanishedPort, m_ports.entry(kVanishedPort) + QStringLiteral("-gone"));
    }

    bool isValid() const { return m_valid; }
    DeviceSide &first() { return m_first; }
    DeviceSide &second() { return m_second; }
    QString firstPath() const { return m_first.slavePath(); }
    QString secondPath() const { return m_second.slavePath(); }
    // A number with no entry in the port folder names no device at all.
    static QString missingPath() { return {}; }
    const PortFolder &ports() const { return m_ports; }

private:
    PseudoTerminal m_first;
    PseudoTerminal m_second;
    PortFolder m_ports;
    bool m_valid = false;
};

#endif

} // namespace serial_test
