// Appends lines to a file from a thread of its own, so that whoever hands a
// line over never waits for the disk. A file that cannot be opened or written
// is reported once on stderr; from then on lines are dropped.
#pragma once

#include "serial/traffic_log.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class LogWriter : public TrafficSink
{
public:
    // Opens `path` for appending, creating it if missing.
    explicit LogWriter(const QString &path);
    // Writes what is still queued, then ends the thread.
    ~LogWriter() override;
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // Queues one line (without its line end). Takes a lock only long enough
    // to put the line in the queue.
    void append(std::string line) override;

private:
    void run();
    void reportOnce(int error);

    QString m_path;
    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    bool m_stopping = false;
    bool m_failed = false; // read and written by the writer thread alone once it runs
    std::thread m_thread;
};
