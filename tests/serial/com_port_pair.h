// The device end of a null-modem pair of COM ports, for the serial link's
// tests on Windows. What the link writes on one port of a pair arrives here
// on the other, and what is sent here arrives at the link.
//
// The pairs are 1-2 and 3-4; port 8 names a device that is gone, and port 200
// names nothing at all. tests/windows/wine_suite.py wires them under Wine
// (pseudo-terminal pairs behind Wine's COM ports); on Windows, virtual
// null-modem pairs numbered the same do.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <qt_windows.h>

namespace serial_test {

constexpr int kLinkPort = 1;       // the link's side of the first pair
constexpr int kDevicePort = 2;     // the device's side of it
constexpr int kSecondLinkPort = 3; // the second pair
constexpr int kSecondDevicePort = 4;
constexpr int kVanishedPort = 8;  // a name whose device is gone
constexpr int kMissingPort = 200; // no such port

inline QString comPath(int number)
{
    return QStringLiteral("\\\\.\\COM%1").arg(number);
}

class DeviceEnd
{
public:
    explicit DeviceEnd(int number)
    {
        m_handle =
            ::CreateFileW(reinterpret_cast<LPCWSTR>(comPath(number).utf16()),
                          GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_handle != INVALID_HANDLE_VALUE && !configure()) {
            ::CloseHandle(m_handle);
            m_handle = INVALID_HANDLE_VALUE;
        }
    }
    ~DeviceEnd()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
    }
    DeviceEnd(const DeviceEnd &) = delete;
    DeviceEnd &operator=(const DeviceEnd &) = delete;

    bool isValid() const { return m_handle != INVALID_HANDLE_VALUE; }

    // The device sends: the bytes arrive at the link's port.
    bool send(const QByteArray &bytes)
    {
        DWORD put = 0;
        return ::WriteFile(m_handle, bytes.constData(), DWORD(bytes.size()), &put, nullptr) &&
               put == DWORD(bytes.size());
    }

    // What the link has written so far, without waiting.
    QByteArray takeReceived()
    {
        QByteArray all;
        char chunk[4096];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(m_handle, chunk, sizeof chunk, &got, nullptr) || got == 0)
                break;
            all.append(chunk, qsizetype(got));
        }
        return all;
    }

    // Waits up to `limitMs` for `count` bytes; returns what arrived.
    QByteArray takeReceived(int count, int limitMs = 2000)
    {
        QByteArray all;
        const QDeadlineTimer deadline(limitMs);
        while (all.size() < count && !deadline.hasExpired()) {
            all += takeReceived();
            if (all.size() < count)
                ::Sleep(10);
        }
        return all;
    }

private:
    // The link's line settings, and reads that return at once with what is there.
    bool configure()
    {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(m_handle, &dcb))
            return false;
        dcb.BaudRate = CBR_9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fNull = FALSE;
        COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 1000};
        return ::SetCommState(m_handle, &dcb) && ::SetCommTimeouts(m_handle, &timeouts) &&
               ::PurgeComm(m_handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    }

    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

} // namespace serial_test
