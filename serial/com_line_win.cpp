// A COM port on Windows, straight on the Win32 comm API.
//
// The port is opened for overlapped I/O: a thread of its own keeps one read of
// a single byte pending, and writes from the GUI thread go out beside it. A
// port handle opened for synchronous I/O would make every write, purge and
// status query wait for the pending read to finish. Overlapped reads stay
// clear of WaitCommEvent, which under Wine never reports bytes arriving on a
// pseudo-terminal; a read of one byte with a total time limit completes as
// soon as that byte is there, on real ports and under Wine alike.
#include "serial/com_line.h"

#include "serial/start_failure.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QPointer>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include <qt_windows.h>

namespace {

// Time limits as the device applies them: at most kTimeoutMs between two bytes,
// and a transfer of k bytes at most kTimeoutMs * k + kTimeoutMs.
COMMTIMEOUTS lineTimeouts()
{
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = LineSettings::kTimeoutMs;
    timeouts.ReadTotalTimeoutMultiplier = LineSettings::kTimeoutMs;
    timeouts.ReadTotalTimeoutConstant = LineSettings::kTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = LineSettings::kTimeoutMs;
    timeouts.WriteTotalTimeoutConstant = LineSettings::kTimeoutMs;
    return timeouts;
}

// The settings, every byte passed through as it is: no software flow
// control, DTR left as the device has it unless it was a handshake line.
bool applyLineSettings(HANDLE handle, const LineSettings &settings)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle, &dcb))
        return false;
    dcb.BaudRate = DWORD(settings.baudRate);
    dcb.ByteSize = BYTE(settings.dataBits);
    dcb.Parity = settings.parity ? EVENPARITY : NOPARITY;
    dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE; // received parity is not tested
    dcb.fOutxCtsFlow = settings.flowControl;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE; // a byte with a framing or parity error is delivered as read
    dcb.fNull = FALSE;      // NUL bytes are data
    dcb.fRtsControl = settings.flowControl ? RTS_CONTROL_HANDSHAKE
                      : settings.rts         ? RTS_CONTROL_ENABLE
                                             : RTS_CONTROL_DISABLE;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE; // a line error must not stall reads and writes
    dcb.EvtChar = 0;
    COMMTIMEOUTS timeouts = lineTimeouts();
    return ::SetCommState(handle, &dcb) && ::SetCommTimeouts(handle, &timeouts);
}

} // namespace


// An open port: its handle, the reader thread and the bytes it has read.
struct ComLine::Device
{
    explicit Device(HANDLE port, QString name) : handle(port), path(std::move(name)) {}
    ~Device()
    {
        for (HANDLE event : {readDone, writeDone, stopRequested})
            if (event)
                ::CloseHandle(event);
        ::CloseHandle(handle);
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool createEvents()
    {
        readDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writeDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return readDone && writeDone && stopRequested;
    }

    // One overlapped read into `buffer`; false when it failed. A stop request
    // cancels it.
    bool read(char *buffer, DWORD size, DWORD &got)
    {
        OVERLAPPED pending{};
        pending.hEvent = readDone;
        ::ResetEvent(readDone);
        got = 0;
        if (!::ReadFile(handle, buffer, size, nullptr, &pending) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return false;
        const HANDLE events[] = {readDone, stopRequested};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0)
            ::CancelIoEx(handle, &pending);
        if (::GetOverlappedResult(handle, &pending, &got, TRUE))
            return true;
        return endedByTimeLimit(::GetLastError());
    }

    // Windows ends a read whose time limit ran out as a success with what it
    // got; Wine ends it as a failure with a time-out error. Either way the line
    // was quiet, and the device is still there.
    static bool endedByTimeLimit(DWORD error)
    {
        return error == ERROR_TIMEOUT || error == WAIT_TIMEOUT || error == ERROR_SEM_TIMEOUT;
    }

    bool stopping() const { return ::WaitForSingleObject(stopRequested, 0) == WAIT_OBJECT_0; }

    // The reader thread. A read of one byte completes the moment it arrives
    // (or empty after the time limit); whatever came with it is waiting in
    // the driver already and one more read takes it at once. Ends when asked
    // to, or on the first failed read (the device is gone), which it reports
    // to the GUI thread.
    void readUntilStopped(ComLine *line, quint64 generation)
    {
        char chunk[4096];
        for (;;) {
            DWORD got = 0;
            bool ok = read(chunk, 1, got);
            COMSTAT status{};
            DWORD errors = 0;
            if (ok && got == 1 && ::ClearCommError(handle, &errors, &status) &&
                status.cbInQue > 0) {
                DWORD more = 0;
                ok = read(chunk + 1, qMin<DWORD>(status.cbInQue, sizeof chunk - 1), more);
                got += more;
            }
            if (stopping())
                return;
            if (got > 0 || !ok)
                queue(QByteArray(chunk, qsizetype(got)), !ok, line, generation);
            if (!ok)
                return;
        }
    }

    // Hands bytes (or the loss of the device) to the GUI thread, waking it
    // unless a wake-up is already on its way.
    void queue(const QByteArray &bytes, bool deviceLost, ComLine *line, quint64 generation)
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            received += bytes;
            lost = lost || deviceLost;
            if (wakePosted)
                return;
            wakePosted = true;
        }
        QMetaObject::invokeMethod(
            line, [line, generation] { line->onWake(generation); }, Qt::QueuedConnection);
    }

    // What the reader has queued. With nothing queued the next byte posts a
    // new wake-up.
    QByteArray take()
    {
        const std::lock_guard<std::mutex> guard(lock);
        QByteArray batch;
        batch.swap(received);
        if (batch.isEmpty())
            wakePosted = false;
        return batch;
    }

    // The device is gone and everything it read has been taken.
    bool lostAndEmpty()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return lost && received.isEmpty();
    }

    HANDLE handle;
    QString path;
    HANDLE readDone = nullptr;
    HANDLE writeDone = nullptr;
    HANDLE stopRequested = nullptr;
    std::thread reader;

    std::mutex lock; // guards the three below
    QByteArray received;
    bool lost = false;
    bool wakePosted = false;
};

ComLine::ComLine(QObject *parent) : SerialLine(parent) {}

ComLine::~ComLine()
{
    close();
}

bool ComLine::open(const QString &path, const LineSettings &settings, const QDeadlineTimer &)
{
    close();
    m_failure = {};
    // Share mode 0: no other open of the port while this one holds it.
    const HANDLE handle =
        ::CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        m_failure = comOpenFailure(path, ::GetLastError());
        return false;
    }
    auto device = std::make_unique<Device>(handle, path);
    if (!device->createEvents() || !applyLineSettings(handle, settings) ||
        !::PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        const DWORD error = ::GetLastError();
        m_failure = LineFailure::of(LineFailure::Kind::SettingsRefused, path);
        m_failure.windowsError = error;
        return false;
    }
    COMSTAT status{};
    DWORD errors = 0;
    ::ClearCommError(handle, &errors, &status); // line errors from before the open

    Device *const opened = device.get();
    const quint64 generation = m_generation;
    opened->reader = std::thread([opened, this, generation] { opened->readUntilStopped(this, generation); });
    m_device = std::move(device);
    return true;
}

void ComLine::close()
{
    ++m_generation;
    if (!m_device)
        return;
    // Undelivered bytes go with the device; a wake-up still pending finds
    // another generation.
    const std::unique_ptr<Device> device = std::move(m_device);
    ::SetEvent(device->stopRequested);
    device->reader.join();
}

qint64 ComLine::queuedOutput()
{
    COMSTAT status{};
    DWORD errors = 0;
    if (!m_device || !::ClearCommError(m_device->handle, &errors, &status))
        return -1;
    return qint64(status.cbOutQue);
}

bool ComLine::discard(bool output)
{
    return m_device && ::PurgeComm(m_device->handle, PURGE_RXCLEAR | (output ? PURGE_TXCLEAR : 0));
}

bool ComLine::put(std::uint8_t byte, const QDeadlineTimer &deadline)
{
    if (!m_device)
        return false;
    const HANDLE handle = m_device->handle;
    OVERLAPPED pending{};
    pending.hEvent = m_device->writeDone;
    ::ResetEvent(pending.hEvent);
    const char data = char(byte);
    if (!::WriteFile(handle, &data, 1, nullptr, &pending)) {
        if (::GetLastError() != ERROR_IO_PENDING)
            return false;
        if (::WaitForSingleObject(pending.hEvent, DWORD(remainingMs(deadline))) != WAIT_OBJECT_0)
            ::CancelIoEx(handle, &pending);
    }
    DWORD written = 0;
    return ::GetOverlappedResult(handle, &pending, &written, TRUE) && written == 1;
}

bool ComLine::awaitOutput(const QDeadlineTimer &)
{
    ::Sleep(1);
    return true;
}

QByteArray ComLine::read()
{
    return m_device ? m_device->take() : QByteArray();
}

void ComLine::onWake(quint64 generation)
{
    if (generation != m_generation || !m_device)
        return;
    const QPointer<ComLine> alive(this);
    notifyReadable();
    if (!alive || generation != m_generation || !m_device)
        return;
    if (m_device->lostAndEmpty()) {
        m_failure = LineFailure::of(LineFailure::Kind::DeviceLost, m_device->path);
        notifyFailed();
    }
}

SerialLine *newLocalLine()
{
    return new ComLine;
}
